# Launch and process-table tests: in-process cases on torvik_lib and
# end-to-end runs of the torvik program, both starting the probe program.
if(NOT TORVIK_FUZZ)
  add_executable(subproc_probe ${CMAKE_CURRENT_LIST_DIR}/subproc_probe.cc)
  # It runs under the jail's address-space limit, which leaves no room for a
  # sanitizer's shadow memory: always a plain build.
  target_compile_options(subproc_probe PRIVATE -fno-sanitize=all)
  target_link_options(subproc_probe PRIVATE -fno-sanitize=all)
endif()

project_gtest(torvik_subproc_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/subproc_test.cc
  LIBS torvik_lib torvik_test_util
  SANITIZE)
if(TARGET torvik_subproc_test)
  target_compile_definitions(torvik_subproc_test PRIVATE
    TORVIK_BIN="$<TARGET_FILE:torvik>"
    SUBPROC_PROBE="$<TARGET_FILE:subproc_probe>")
  add_dependencies(torvik_subproc_test torvik subproc_probe)
endif()

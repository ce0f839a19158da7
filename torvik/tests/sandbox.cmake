# Filter preparation and installation, against the real kernel; the programs
# are checked with the policy compiler's test interpreter, and the launcher
# runs a probe under --seccomp_string policies.
if(NOT TORVIK_FUZZ)
  add_executable(sandbox_probe ${CMAKE_CURRENT_LIST_DIR}/sandbox_probe.cc)
  # Its system calls are what the filters judge: no sanitizer runtime.
  target_compile_options(sandbox_probe PRIVATE -fno-sanitize=all)
  target_link_options(sandbox_probe PRIVATE -fno-sanitize=all)
endif()

project_gtest(torvik_sandbox_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sandbox_test.cc
  LIBS torvik_lib torvik_test_util moxel_test_bpf
  SANITIZE)
if(TARGET torvik_sandbox_test)
  target_compile_definitions(torvik_sandbox_test PRIVATE
    TORVIK_BIN="$<TARGET_FILE:torvik>"
    SANDBOX_PROBE="$<TARGET_FILE:sandbox_probe>")
  add_dependencies(torvik_sandbox_test torvik sandbox_probe)
endif()

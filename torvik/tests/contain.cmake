# Tests of the containment steps, id maps and capabilities.
project_gtest(torvik_contain_unit_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/user_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/caps_test.cc
  LIBS torvik_lib
  SANITIZE)

if(NOT TORVIK_FUZZ)
  # Reports ids, capability sets, limits and the like from inside a jail.
  add_executable(torvik_contain_probe ${CMAKE_CURRENT_LIST_DIR}/contain_probe.cc)
  # Reads the time-stamp counter; static, since the dynamic loader may read
  # it before main. The sanitizer runtimes cannot be linked statically.
  add_executable(torvik_tsc_probe ${CMAKE_CURRENT_LIST_DIR}/tsc_probe.c)
  target_compile_options(torvik_tsc_probe PRIVATE -fno-sanitize=all)
  target_link_options(torvik_tsc_probe PRIVATE -static -fno-sanitize=all)

  project_gtest(torvik_contain_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/contain_test.cc
      ${CMAKE_CURRENT_LIST_DIR}/contain_e2e_test.cc
      ${CMAKE_CURRENT_LIST_DIR}/contain_jail.cc
      ${CMAKE_CURRENT_LIST_DIR}/contain_jail.h
    LIBS torvik_lib torvik_test_util)
  target_compile_definitions(torvik_contain_test PRIVATE
    CONTAIN_PROBE="$<TARGET_FILE:torvik_contain_probe>"
    TSC_PROBE="$<TARGET_FILE:torvik_tsc_probe>"
    TORVIK_BIN="$<TARGET_FILE:torvik>")
  add_dependencies(torvik_contain_test torvik_contain_probe torvik_tsc_probe torvik)
endif()

# Tests of the containment steps, id maps and capabilities.
project_gtest(torvik_contain_unit_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/user_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/caps_test.cc
  LIBS torvik_lib
  SANITIZE)

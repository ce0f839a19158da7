# Tests of the command line and the help text (included by torvik/CMakeLists.txt).
project_gtest(torvik_cmdline_test
  SOURCES tests/cmdline_test.cc
  LIBS torvik_lib torvik_test_util
  SANITIZE)
if(TARGET torvik_cmdline_test)
  target_compile_definitions(torvik_cmdline_test PRIVATE TORVIK_BIN="$<TARGET_FILE:torvik>")
endif()

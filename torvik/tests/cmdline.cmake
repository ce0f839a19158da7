# Tests of the command line and the help text (included by torvik/CMakeLists.txt).
torvik_test(torvik_cmdline_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmdline_test.cc E2E)

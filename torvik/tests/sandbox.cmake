# Filter preparation and installation, against the real kernel; the programs
# are checked with the policy compiler's test interpreter.
project_gtest(torvik_sandbox_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sandbox_test.cc
  LIBS torvik_lib torvik_test_util moxel_test_bpf
  SANITIZE)

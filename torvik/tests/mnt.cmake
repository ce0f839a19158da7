# Mount tree tests: text helpers, work directories, and real trees built in
# private user and mount namespaces.
project_gtest(mnt_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mnt_test.cc
  LIBS torvik_lib
  SANITIZE)
project_gtest(mnt_tree_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mnt_tree_test.cc
  LIBS torvik_lib)

# Mount tree tests: the text helpers and work directories, trees built by
# mnt::initNs in private user and mount namespaces, and whole jails started
# by the built launcher.
add_library(mnt_test_util STATIC
  ${CMAKE_CURRENT_LIST_DIR}/mnt_test_util.cc ${CMAKE_CURRENT_LIST_DIR}/mnt_test_util.h)
target_link_libraries(mnt_test_util PUBLIC torvik_lib torvik_test_util)

project_gtest(mnt_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mnt_test.cc
  LIBS mnt_test_util
  SANITIZE)
project_gtest(mnt_tree_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mnt_tree_test.cc
  LIBS mnt_test_util
  SANITIZE)

# Whole jails: the launcher runs a static probe in a root of the test's own.
if(NOT TORVIK_FUZZ)
  add_executable(mnt_probe ${CMAKE_CURRENT_LIST_DIR}/mnt_probe.cc)
  # A static program has no sanitizer runtime to link against.
  target_compile_options(mnt_probe PRIVATE -fno-sanitize=all)
  target_link_options(mnt_probe PRIVATE -static -fno-sanitize=all)
endif()
project_gtest(mnt_jail_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mnt_jail_test.cc
  LIBS mnt_test_util)
if(TARGET mnt_jail_test)
  target_compile_definitions(mnt_jail_test PRIVATE
    TORVIK_BIN="$<TARGET_FILE:torvik>" MNT_PROBE="$<TARGET_FILE:mnt_probe>")
  add_dependencies(mnt_jail_test torvik mnt_probe)
endif()

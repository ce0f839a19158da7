# Mount tree tests: the text helpers and work directories, trees built by
# mnt::initNs in private user and mount namespaces, and whole jails started
# by the built launcher.
add_library(mnt_test_util STATIC
  ${CMAKE_CURRENT_LIST_DIR}/mnt_test_util.cc ${CMAKE_CURRENT_LIST_DIR}/mnt_test_util.h)
target_link_libraries(mnt_test_util PUBLIC torvik_lib torvik_test_util)

torvik_test(mnt_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mnt_test.cc LIBS mnt_test_util)
torvik_test(mnt_tree_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mnt_tree_test.cc LIBS mnt_test_util)

# Whole jails: the launcher runs a static probe in a root of the test's own.
torvik_probe(mnt_probe SOURCES ${CMAKE_CURRENT_LIST_DIR}/mnt_probe.cc STATIC)
torvik_test(mnt_jail_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mnt_jail_test.cc
  LIBS mnt_test_util PLAIN E2E PROBES MNT_PROBE=mnt_probe)

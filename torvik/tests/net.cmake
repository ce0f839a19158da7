# Network side and cgroup tests: functions driven through a filled jail
# record against the real kernel, plus end-to-end runs of the launcher.
add_executable(torvik_fake_pasta ${CMAKE_CURRENT_LIST_DIR}/fake_pasta.cc)

torvik_test(torvik_net_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_test.cc E2E
  PROBES FAKE_PASTA=torvik_fake_pasta)
torvik_test(torvik_cgroup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cgroup_test.cc E2E)
torvik_test(torvik_cgroup2_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cgroup2_test.cc E2E)

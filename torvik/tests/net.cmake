# Network side and cgroup tests: functions driven through a filled jail
# record against the real kernel, plus end-to-end runs of the launcher.
add_executable(torvik_fake_pasta ${CMAKE_CURRENT_LIST_DIR}/fake_pasta.cc)

project_gtest(torvik_net_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_test.cc
  LIBS torvik_lib torvik_test_util
  SANITIZE)
if(TARGET torvik_net_test)
  target_compile_definitions(torvik_net_test PRIVATE
    TORVIK_BIN="$<TARGET_FILE:torvik>"
    FAKE_PASTA="$<TARGET_FILE:torvik_fake_pasta>")
  add_dependencies(torvik_net_test torvik torvik_fake_pasta)
endif()

project_gtest(torvik_cgroup_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cgroup_test.cc
  LIBS torvik_lib torvik_test_util
  SANITIZE)
if(TARGET torvik_cgroup_test)
  target_compile_definitions(torvik_cgroup_test PRIVATE TORVIK_BIN="$<TARGET_FILE:torvik>")
  add_dependencies(torvik_cgroup_test torvik)
endif()

project_gtest(torvik_cgroup2_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cgroup2_test.cc
  LIBS torvik_lib torvik_test_util
  SANITIZE)
if(TARGET torvik_cgroup2_test)
  target_compile_definitions(torvik_cgroup2_test PRIVATE TORVIK_BIN="$<TARGET_FILE:torvik>")
  add_dependencies(torvik_cgroup2_test torvik)
endif()

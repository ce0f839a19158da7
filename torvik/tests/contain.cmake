# Tests of the containment steps, id maps and capabilities.
torvik_test(torvik_contain_unit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/user_test.cc ${CMAKE_CURRENT_LIST_DIR}/caps_test.cc)

# Reports ids, capability sets, limits and the like from inside a jail.
torvik_probe(torvik_contain_probe SOURCES ${CMAKE_CURRENT_LIST_DIR}/contain_probe.cc)
# Reads the time-stamp counter; static, since the dynamic loader may read it
# before main.
torvik_probe(torvik_tsc_probe SOURCES ${CMAKE_CURRENT_LIST_DIR}/tsc_probe.c STATIC)
torvik_test(torvik_contain_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/contain_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/contain_e2e_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/contain_jail.cc
    ${CMAKE_CURRENT_LIST_DIR}/contain_jail.h
  PLAIN E2E
  PROBES CONTAIN_PROBE=torvik_contain_probe TSC_PROBE=torvik_tsc_probe)

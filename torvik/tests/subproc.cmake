# Launch and process-table tests: in-process cases on torvik_lib and
# end-to-end runs of the torvik program, both starting the probe program.
torvik_probe(subproc_probe SOURCES ${CMAKE_CURRENT_LIST_DIR}/subproc_probe.cc)
torvik_test(torvik_subproc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/subproc_test.cc E2E
  PROBES SUBPROC_PROBE=subproc_probe)

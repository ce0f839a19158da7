# Filter preparation and installation, against the real kernel; the programs
# are checked with the policy compiler's test interpreter, and the launcher
# runs a probe under --seccomp_string policies.
# Its system calls are what the filters judge: no sanitizer runtime.
torvik_probe(sandbox_probe SOURCES ${CMAKE_CURRENT_LIST_DIR}/sandbox_probe.cc)
torvik_test(torvik_sandbox_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sandbox_test.cc
  LIBS moxel_test_bpf E2E PROBES SANDBOX_PROBE=sandbox_probe)

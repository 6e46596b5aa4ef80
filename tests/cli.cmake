# uvccap, the command-line tool, end to end: each run a process of its own on
# the simulated device, set up and faulted through uvccap-sim.
uvc_add_test(test_e2e_cli SOURCES test_e2e_cli.cpp)
add_dependencies(test_e2e_cli uvccap uvccap-sim uvccap-make-samples)

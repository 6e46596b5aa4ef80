# Suites of the simulated device (simulator/). They link the SDK library for
# its control surface (simulator/sim_control.h) and its exported C functions.
uvc_add_test(test_simulator SOURCES test_simulator.cpp simulator_host.h LIBS capture_sdk uvccap_sim_images)
uvc_add_test(test_simulator_update SOURCES test_simulator_update.cpp simulator_host.h LIBS capture_sdk)
uvc_add_test(test_simulator_binding SOURCES test_simulator_binding.cpp simulator_host.h
  LIBS capture_sdk uvccap_sim_images)
add_dependencies(test_simulator uvccap-make-samples)
# The state file: runs tools/uvccap-sim and itself (--helper) as other processes.
uvc_add_test(test_sim_state SOURCES test_sim_state.cpp simulator_host.h LIBS capture_sdk uvccap_sim_images)
add_dependencies(test_sim_state uvccap-sim)

# A cut at a spread of packets of the MCU update and percents of the capture
# burn, then recovery; bench/cut_bench.cpp makes every cut with the same runner.
uvc_add_test(test_cut_spread SOURCES test_cut_spread.cpp cut_runner.h LIBS capture_sdk uvccap_sim_images)

# uvccap mcu-update, capture-burn and station killed mid-run, then run again,
# for a few fixed seeds; bench/kill_soak.cpp runs many with the same runner.
uvc_add_test(test_kill_soak SOURCES test_kill_soak.cpp kill_runner.h LIBS capture_sdk)
add_dependencies(test_kill_soak uvccap uvccap-sim uvccap-make-samples)

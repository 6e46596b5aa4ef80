# A cut at a spread of packets of the MCU update and percents of the capture
# burn, then recovery; bench/cut_bench.cpp makes every cut with the same runner.
uvc_add_test(test_cut_spread SOURCES test_cut_spread.cpp cut_runner.h LIBS capture_sdk uvccap_sim_images)

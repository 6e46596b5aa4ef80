# Signal status and controls: RX Info, Video Ctrl and Audio Ctrl.
uvc_add_test(test_decode_tables SOURCES test_decode_tables.cpp)
uvc_add_test(test_rx_timing SOURCES test_rx_timing.cpp)
uvc_add_test(test_video SOURCES test_video.cpp)
uvc_add_test(test_audio SOURCES test_audio.cpp)
# End to end against the simulated device.
uvc_add_test(test_e2e_signal SOURCES test_e2e_signal.cpp LIBS capture_sdk)

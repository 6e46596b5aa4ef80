# The external MCU command channel and the MCU firmware update.
uvc_add_test(test_channel SOURCES test_channel.cpp mcu_fixtures.h)
uvc_add_test(test_mcu_protocol SOURCES test_mcu_protocol.cpp mcu_fixtures.h)
uvc_add_test(test_mcu_update SOURCES test_mcu_update.cpp mcu_fixtures.h)
uvc_add_test(test_e2e_mcu SOURCES test_e2e_mcu.cpp LIBS capture_sdk uvccap_sim_images)

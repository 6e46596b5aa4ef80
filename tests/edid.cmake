# The EDID page: EDID mode and default flash slot, export and flash write.
uvc_add_test(test_edid_mode SOURCES test_edid_mode.cpp)
uvc_add_test(test_edid_transfer SOURCES test_edid_transfer.cpp)
# End to end against the simulated device.
uvc_add_test(test_e2e_edid SOURCES test_e2e_edid.cpp LIBS capture_sdk)

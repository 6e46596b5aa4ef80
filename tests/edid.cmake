# The EDID page: EDID mode and default flash slot, export and flash write.
uvc_add_test(test_edid_mode SOURCES test_edid_mode.cpp)
uvc_add_test(test_edid_transfer SOURCES test_edid_transfer.cpp)
# End to end against the simulated device, which only exists when the
# simulator is part of the build.
if(TARGET capture_sdk)
  uvc_add_test(test_e2e_edid SOURCES test_e2e_edid.cpp LIBS capture_sdk)
endif()

# The Debug page: I2C register access, GPIO and the TX HDCP switch.
uvc_add_test(test_i2c_bytes SOURCES test_i2c_bytes.cpp)
uvc_add_test(test_i2c SOURCES test_i2c.cpp)
uvc_add_test(test_gpio_hdcp SOURCES test_gpio_hdcp.cpp)
# End to end against the simulated device.
uvc_add_test(test_e2e_debug SOURCES test_e2e_debug.cpp LIBS capture_sdk)

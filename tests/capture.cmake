# Firmware and device identity: the capture burn, the identity reads and the
# maintenance slots, the guard against a second update or a close during one.
uvc_add_test(test_capture_update SOURCES test_capture_update.cpp capture_support.h)
uvc_add_test(test_identity SOURCES test_identity.cpp capture_support.h)
uvc_add_test(test_close_guard SOURCES test_close_guard.cpp capture_support.h)
uvc_add_test(test_e2e_capture SOURCES test_e2e_capture.cpp capture_support.h LIBS capture_sdk)

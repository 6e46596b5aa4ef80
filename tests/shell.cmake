uvc_add_test(test_window SOURCES test_window.cpp form_expectations.h)
uvc_add_test(test_connection SOURCES test_connection.cpp)

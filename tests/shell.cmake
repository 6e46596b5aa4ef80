uvc_add_test(test_window SOURCES test_window.cpp form_expectations.h)
uvc_add_test(test_connection SOURCES test_connection.cpp)

add_library(uvccap_binding_test SHARED binding/binding_test_library.c)
set_target_properties(uvccap_binding_test PROPERTIES PREFIX "" SUFFIX "" OUTPUT_NAME "uvccap_binding_test.so"
  C_VISIBILITY_PRESET hidden)
uvc_add_test(test_binding SOURCES test_binding.cpp)
add_dependencies(test_binding uvccap_binding_test)
# Its device-lock cases meet a lock held by another process.
add_dependencies(test_connection lock_holder)
uvc_add_test(test_captions SOURCES test_captions.cpp)

# The Debian package: built, unpacked and started (the sanitizer build's
# programs need the sanitizer runtime's settings, so the normal build only).
if(NOT UVCCAP_SANITIZE)
  add_test(NAME test_package COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/package_test.sh" "${CMAKE_BINARY_DIR}")
  set_tests_properties(test_package PROPERTIES TIMEOUT 300)
endif()

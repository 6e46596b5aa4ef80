# The core library on its own: EDID table files and the per-device lock.
uvc_add_test(test_edid_file SOURCES test_edid_file.cpp)

# Takes a device lock in a process of its own, so the suites can meet a lock
# held by someone else (and one whose holder was killed).
add_executable(lock_holder lock_holder.cpp)
target_link_libraries(lock_holder PRIVATE uvc_core)

uvc_add_test(test_device_lock SOURCES test_device_lock.cpp)
add_dependencies(test_device_lock lock_holder)

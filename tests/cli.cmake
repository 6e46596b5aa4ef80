# uvccap, the command-line tool, end to end: each run a process of its own on
# the simulated device, set up and faulted through uvccap-sim.
uvc_add_test(test_e2e_cli SOURCES test_e2e_cli.cpp)
add_dependencies(test_e2e_cli uvccap uvccap-sim uvccap-make-samples)

# The station's plan on its own: the JSON, the files it names, the counter.
uvc_add_test(test_station_plan SOURCES test_station_plan.cpp ${CMAKE_SOURCE_DIR}/cli/station_plan.cpp)
add_dependencies(test_station_plan uvccap-make-samples)

# uvccap station end to end: whole units on the simulated device, the line's
# files on disk, units taken away and replaced through uvccap-sim.
uvc_add_test(test_e2e_station SOURCES test_e2e_station.cpp)
add_dependencies(test_e2e_station uvccap uvccap-sim uvccap-make-samples)

# Guard rails end to end: the device lock every session and user meets and
# its folder's faults, and SIGINT and SIGTERM around the firmware writes.
uvc_add_test(test_guard_lock SOURCES test_guard_lock.cpp LIBS capture_sdk)
add_dependencies(test_guard_lock uvccap uvccap-sim uvccap-make-samples uvc-capture)

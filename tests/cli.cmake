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

# Output and input where scripts really put them, end to end: a full disk (a
# small tmpfs, as root), a device that refuses writes, FIFOs, a read-only
# folder, a terminal, EDID hex text with a typo.
uvc_add_test(test_guard_files SOURCES test_guard_files.cpp fault_targets.h)
add_dependencies(test_guard_files uvccap uvccap-sim uvccap-make-samples)

# What a person types and reads, end to end: serial numbers and a plan's
# prefix the device cannot hold, a command group alone, the window's --help
# and --version without a display, every helper program's options, the
# progress bar's time left.
uvc_add_test(test_guard_commands SOURCES test_guard_commands.cpp)
add_dependencies(test_guard_commands uvccap uvccap-sim uvccap-make-samples uvc-capture uvccap-screenshot
  uvccap-bench uvccap-cli-bench uvccap-cut-bench uvccap-kill-soak uvccap-station-bench)
if(UNIX AND NOT APPLE)
  add_dependencies(test_guard_commands uvccap-startup-bench)
endif()

# The progress bar's time left on its own: when the points it has can tell it.
uvc_add_test(test_progress_estimate SOURCES test_progress_estimate.cpp ${CMAKE_SOURCE_DIR}/cli/progress_estimate.cpp)

# Images and keys the device cannot take, end to end: refused with nothing
# sent and the unit left as it was; each text of an update said once.
uvc_add_test(test_guard_images SOURCES test_guard_images.cpp)
add_dependencies(test_guard_images uvccap uvccap-sim uvccap-make-samples)

# Guard rails end to end: the device lock every session and user meets and
# its folder's faults, and SIGINT and SIGTERM around the firmware writes.
uvc_add_test(test_guard_lock SOURCES test_guard_lock.cpp LIBS capture_sdk)
add_dependencies(test_guard_lock uvccap uvccap-sim uvccap-make-samples uvc-capture)

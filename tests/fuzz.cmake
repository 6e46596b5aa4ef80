# Fuzz targets of every reader of outside bytes (tests/fuzz/, bench/fuzz runs
# them). Each target's source is built twice: with a small replay main that
# feeds it every file of its corpus (a test here, in every build, so the
# sanitizer build checks the corpus under ASan and UBSan), and, with
# UVCCAP_FUZZ on a clang build, against libFuzzer itself.

set(UVCCAP_FUZZ_CORPUS "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus")
# Leaks checked, with the slow unwinder so that fuzz/lsan.supp can name the
# one known leak inside Qt.
set(UVCCAP_FUZZ_REPLAY_ENV
  "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/fuzz/lsan.supp:print_suppressions=0"
  "ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

# uvc_add_fuzz_target(<name> [SOURCES <extra files...>] [LIBS <targets...>])
# Source tests/fuzz/<name>.cpp, corpus tests/fuzz/corpus/<name>/.
function(uvc_add_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  set(_sources "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_support.h" ${F_SOURCES})

  add_executable(fuzz_replay_${name} "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/replay_main.cpp" ${_sources})
  target_link_libraries(fuzz_replay_${name} PRIVATE ${F_LIBS})
  if(UVCCAP_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # gcc leaves the float-to-integer check out of -fsanitize=undefined (clang
    # has it): without it the replay would pass inputs the fuzzer stopped on.
    target_compile_options(fuzz_replay_${name} PRIVATE -fsanitize=float-cast-overflow
      -fno-sanitize-recover=float-cast-overflow)
    target_link_options(fuzz_replay_${name} PRIVATE -fsanitize=float-cast-overflow)
  endif()
  add_test(NAME fuzz_replay_${name} COMMAND fuzz_replay_${name} "${UVCCAP_FUZZ_CORPUS}/${name}")
  set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS fuzz TIMEOUT 300 ENVIRONMENT "${UVCCAP_FUZZ_REPLAY_ENV}")

  if(UVCCAP_FUZZ)
    add_executable(fuzz_${name} ${_sources})
    target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
    set_property(GLOBAL APPEND PROPERTY UVCCAP_FUZZ_TARGETS fuzz_${name})
  endif()
endfunction()

uvc_add_fuzz_target(edid_file LIBS uvc_core)
uvc_add_fuzz_target(station_plan SOURCES "${CMAKE_SOURCE_DIR}/cli/station_plan.cpp" LIBS uvc_core)
uvc_add_fuzz_target(capture_image LIBS uvc_core)
uvc_add_fuzz_target(raw_timing LIBS uvc_core)
uvc_add_fuzz_target(i2c_fields LIBS uvc_core)
# The state format is built into the SDK library with hidden symbols, so the
# target compiles the simulator's model itself: the library's sources without
# the exported C functions, which nothing here calls.
find_package(Threads REQUIRED)
get_target_property(_sim_sources capture_sdk SOURCES)
list(FILTER _sim_sources INCLUDE REGEX "\\.cpp$")
list(FILTER _sim_sources EXCLUDE REGEX "sdk_exports\\.cpp$")
list(TRANSFORM _sim_sources PREPEND "${CMAKE_SOURCE_DIR}/simulator/" REGEX "^[^/]")
uvc_add_fuzz_target(sim_state SOURCES ${_sim_sources} LIBS uvccap_sim_images Threads::Threads)
target_include_directories(fuzz_replay_sim_state PRIVATE "${CMAKE_BINARY_DIR}/generated")
if(UVCCAP_FUZZ)
  target_include_directories(fuzz_sim_state PRIVATE "${CMAKE_BINARY_DIR}/generated")
  # All targets at once: cmake --build build-fuzz --target uvccap_fuzz_targets.
  get_property(_fuzz_targets GLOBAL PROPERTY UVCCAP_FUZZ_TARGETS)
  add_custom_target(uvccap_fuzz_targets DEPENDS ${_fuzz_targets})
endif()

# Unit tests need nothing; integration tests run inside a private headless
# session (Xvfb, PulseAudio or PipeWire with two null sinks, a session bus)
# that the harness starts for each test and stops afterwards.
set(KESH_HEADLESS ${CMAKE_SOURCE_DIR}/tests/harness/headless-session)

# kesh_unit_test(<name> SOURCES ... LIBS ...)
function(kesh_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KESH_TEST_BIN})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 120)
endfunction()

# kesh_integration_test(<name> SOURCES ... LIBS ... [HARNESS_ARGS ...] [TIMEOUT s]
#                       [SOUND pulseaudio|pipewire|both])
# HARNESS_ARGS go to headless-session (for example --compositor, --wm). SOUND
# picks the session's sound server (PulseAudio by default); with both, the one
# executable runs twice: as <name> on PulseAudio and as <name>_pipewire on
# PipeWire.
function(kesh_integration_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;SOUND" "SOURCES;LIBS;HARNESS_ARGS" ${ARGN})
  if(KESH_UNIT_ONLY)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KESH_TEST_BIN})
  target_compile_definitions(${name} PRIVATE
    KESH_BUILD_DIR="${CMAKE_BINARY_DIR}" KESH_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # tests/support: helpers shared by the tests that run in the headless session.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT ARG_SOUND)
    set(ARG_SOUND pulseaudio)
  endif()
  if(ARG_SOUND STREQUAL "both")
    set(sounds pulseaudio pipewire)
  elseif(ARG_SOUND STREQUAL "pulseaudio" OR ARG_SOUND STREQUAL "pipewire")
    set(sounds ${ARG_SOUND})
  else()
    message(FATAL_ERROR "kesh_integration_test(${name}): SOUND ${ARG_SOUND} is none of "
                        "pulseaudio, pipewire, both")
  endif()
  foreach(sound IN LISTS sounds)
    set(test ${name})
    if(ARG_SOUND STREQUAL "both" AND sound STREQUAL "pipewire")
      set(test ${name}_pipewire)
    endif()
    add_test(NAME ${test}
      COMMAND ${KESH_HEADLESS} --sound ${sound} ${ARG_HARNESS_ARGS} -- $<TARGET_FILE:${name}>)
    set_tests_properties(${test} PROPERTIES LABELS integration TIMEOUT ${ARG_TIMEOUT}
      RESOURCE_LOCK headless-session)
  endforeach()
endfunction()

# kesh_fuzz_target(<name> SOURCES ... LIBS ... [SECONDS n])
# A libFuzzer target and a bounded ctest run of it (label "fuzz").
function(kesh_fuzz_target name)
  cmake_parse_arguments(ARG "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 20)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KESH_TEST_BIN})
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${ARG_SECONDS} -rss_limit_mb=2048)
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

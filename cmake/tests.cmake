# Unit tests (GoogleTest) for whichever target is being built, and, in the Linux tree, the
# Windows build's tests under wine and the end-to-end tests, so one ctest run gives one total.
if(WIN32)
  # Debian ships GoogleTest as sources; build them with the cross compiler.
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(GTEST_LIBS gtest gmock)
else()
  find_package(GTest REQUIRED)
  set(GTEST_LIBS GTest::gtest GTest::gmock)
endif()

add_executable(velvaronix_tests ${UNIT_TEST_SOURCES} tests/unit_main.cpp)
target_link_libraries(velvaronix_tests PRIVATE velvaronix_core velvaronix_loudness_reference ${GTEST_LIBS})
# The unit tests watch the encoder calls at the linker: these library functions reach the
# real LAME through the probe in stream/lame_probe_test.cpp, which counts them and can
# script a result.
target_link_options(velvaronix_tests PRIVATE
  -Wl,--wrap=lame_encode_buffer_int -Wl,--wrap=lame_init_params -Wl,--wrap=lame_close)
set_target_properties(velvaronix_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_compile_definitions(velvaronix_tests PRIVATE
  VELVARONIX_TEST_PROGRAM="$<TARGET_FILE:velvaronix>")

if(WIN32)
  return()
endif()

# The product folders include each other in layers, without a circle.
add_test(NAME include_graph COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/include-graph ${CMAKE_SOURCE_DIR})

include(GoogleTest)
gtest_discover_tests(velvaronix_tests DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")

set(WINEPREFIX_DIR ${CMAKE_BINARY_DIR}/wineprefix)
set(E2E_ENV
  "VELVARONIX_BIN=$<TARGET_FILE:velvaronix>"
  "VELVARONIX_UNIT_TESTS=$<TARGET_FILE:velvaronix_tests>"
  "VELVARONIX_WWW=${CMAKE_SOURCE_DIR}/www"
  "VELVARONIX_SCREENSHOTS=${CMAKE_BINARY_DIR}/screenshots"
  "WINEPREFIX=${WINEPREFIX_DIR}"
  "WINEDEBUG=-all"
  "ASAN_OPTIONS=detect_leaks=0")
set(E2E_FIXTURES)

if(VELVARONIX_WINDOWS_BUILD)
  set(WINDOWS_EXE ${VELVARONIX_WINDOWS_BUILD}/station/bin/velvaronix.exe)
  list(APPEND E2E_ENV "VELVARONIX_EXE=${WINDOWS_EXE}"
    "VELVARONIX_WINDOWS_UNIT_TESTS=${VELVARONIX_WINDOWS_BUILD}/tests/velvaronix_tests.exe")
  # One wine prefix for the whole run, booted once and kept warm by a persistent wineserver.
  add_test(NAME wine_prefix_start COMMAND ${CMAKE_SOURCE_DIR}/tests/wine-prefix start ${WINEPREFIX_DIR})
  # Services inherit the environment of the prefix's service manager: a test that needs a
  # line input for a service starts its PulseAudio server where this points.
  set(WINE_PULSE_DIR ${CMAKE_BINARY_DIR}/wine-pulse)
  set_tests_properties(wine_prefix_start PROPERTIES ENVIRONMENT "PULSE_SERVER=unix:${WINE_PULSE_DIR}/native")
  list(APPEND E2E_ENV "VELVARONIX_WINE_PULSE_DIR=${WINE_PULSE_DIR}")
  add_test(NAME wine_prefix_stop COMMAND ${CMAKE_SOURCE_DIR}/tests/wine-prefix stop ${WINEPREFIX_DIR})
  set_tests_properties(wine_prefix_start PROPERTIES FIXTURES_SETUP wine)
  set_tests_properties(wine_prefix_stop PROPERTIES FIXTURES_CLEANUP wine)
  # The Windows unit tests in shards that run side by side (GoogleTest's own sharding), each a
  # wine process of its own in the one warm prefix: one process would run them one after
  # another, several minutes on a machine of few cores.
  set(WINDOWS_UNIT_SHARDS 4)
  math(EXPR last_shard "${WINDOWS_UNIT_SHARDS} - 1")
  foreach(shard RANGE ${last_shard})
    add_test(NAME windows_unit_tests_${shard}
      COMMAND wine ${VELVARONIX_WINDOWS_BUILD}/tests/velvaronix_tests.exe --gtest_brief=1)
    set_tests_properties(windows_unit_tests_${shard} PROPERTIES FIXTURES_REQUIRED wine
      ENVIRONMENT "WINEPREFIX=${WINEPREFIX_DIR};WINEDEBUG=-all;GTEST_TOTAL_SHARDS=${WINDOWS_UNIT_SHARDS};GTEST_SHARD_INDEX=${shard}"
      TIMEOUT 600)
  endforeach()
  set(E2E_FIXTURES wine)
endif()

# End-to-end tests: one ctest entry per test file, each driving the built program(s).
file(GLOB E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/test_*.py)
foreach(test_file ${E2E_TESTS})
  get_filename_component(name ${test_file} NAME_WE)
  add_test(NAME e2e_${name}
    COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${test_file}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/e2e)
  set_tests_properties(e2e_${name} PROPERTIES ENVIRONMENT "${E2E_ENV}" TIMEOUT 900 RUN_SERIAL TRUE)
  if(E2E_FIXTURES)
    set_tests_properties(e2e_${name} PROPERTIES FIXTURES_REQUIRED ${E2E_FIXTURES})
  endif()
endforeach()

# Fuzz targets: fuzz/NAME_fuzz.cpp, each defining LLVMFuzzerTestOneInput, with its seed
# corpus in fuzz/corpus/NAME. With VELVARONIX_FUZZ (a clang build, see tools/fuzz) each
# becomes the libFuzzer program fuzz_NAME; in the ordinary Linux test build each is linked
# with a replay main instead, and the replay of its corpus is a ctest entry.
file(GLOB FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(source ${FUZZ_SOURCES})
  get_filename_component(stem ${source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${stem})
  if(VELVARONIX_FUZZ)
    add_executable(fuzz_${name} ${source})
    target_link_libraries(fuzz_${name} PRIVATE velvaronix_core)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  elseif(VELVARONIX_TESTS)
    add_executable(replay_${name} ${source} fuzz/replay_main.cpp)
    target_link_libraries(replay_${name} PRIVATE velvaronix_core)
    set_target_properties(replay_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_test(NAME fuzz_replay_${name} COMMAND replay_${name} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(fuzz_replay_${name} PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")
  endif()
endforeach()

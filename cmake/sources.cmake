# Sources by folder. Each folder's .cpp files are the product; name_test.cpp files beside them
# are its unit tests. The platform folder for the target OS is chosen by the caller; the
# platform folder's own .cpp files are what both systems share of a facility.
set(CORE_DIRS app radio stream net webserver panel text log program)

set(CORE_SOURCES)
set(UNIT_TEST_SOURCES)
foreach(dir ${CORE_DIRS} platform ${PLATFORM_DIR})
  file(GLOB dir_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  foreach(src ${dir_sources})
    if(src MATCHES "_test\\.cpp$" OR src MATCHES "/test_support\\.cpp$")
      list(APPEND UNIT_TEST_SOURCES ${src})
    elseif(NOT src MATCHES "/program/main\\.cpp$")
      list(APPEND CORE_SOURCES ${src})
    endif()
  endforeach()
endforeach()


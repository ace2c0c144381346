# brimlet_library(NAME DEPS...) builds every *.cpp of the current folder except tests
# into the library brimlet_NAME; brimlet_tests(NAME LABEL [PATTERN]) builds the tests.
# A piece written once per system has a file per system: *_windows.cpp for Windows,
# *_posix.cpp (or *_openssl.cpp) for the others; the build takes its own.

function(brimlet_system_sources out)
  set(sources ${ARGN})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$|_wintest(_child)?\\.cpp$")
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_(posix|openssl)\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

function(brimlet_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  brimlet_system_sources(sources ${sources})
  if(WIN32 AND BRIMLET_NOT_ON_WINDOWS)
    # What the desktop does not use and Windows lacks (see the caller).
    list(TRANSFORM BRIMLET_NOT_ON_WINDOWS PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
    list(REMOVE_ITEM sources ${BRIMLET_NOT_ON_WINDOWS})
  endif()
  if(NOT sources)
    return()
  endif()
  add_library(brimlet_${name} STATIC ${sources})
  target_include_directories(brimlet_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(brimlet_${name} PUBLIC ${ARGN})
endfunction()

# Tests of one library share a binary per label; each test case is its own CTest
# entry, discovered when CTest runs so that building stays cheap.
function(brimlet_tests name label)
  set(pattern "*_test.cpp")
  if(ARGC GREATER 2)
    set(pattern "${ARGV2}")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
  if(label STREQUAL "unit")
    # Tests that need a browser or a database have programs of their own.
    list(FILTER sources EXCLUDE REGEX "_(browser|pg)_test\\.cpp$")
  endif()
  # The test programs run on Linux; Windows has check programs of its own.
  if(WIN32 OR NOT sources OR NOT TARGET brimlet_${name})
    return()
  endif()
  set(target ${name}_${label}_tests)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE brimlet_${name} brimlet_testkit GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    BRIMLET_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    BRIMLET_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/testdata")
  # A hung test fails after minutes instead of holding up the whole run: the slowest
  # unit tests take seconds and browser and database ones tens of seconds, more under
  # sanitizers.
  set(timeout 300)
  if(NOT label STREQUAL "unit")
    set(timeout 600)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS ${label} TIMEOUT ${timeout}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
endfunction()

# brimlet_uses_asio(NAME): the library brimlet_NAME and its test programs parse Asio once
# (a precompiled header) and accept Asio's coroutine frame allocator, which GCC 12 reports
# as a new/delete mismatch although it is not one. Call it after brimlet_tests.
function(brimlet_uses_asio name)
  foreach(target brimlet_${name} ${name}_unit_tests ${name}_browser_tests ${name}_pg_tests)
    if(NOT TARGET ${target})
      continue()
    endif()
    if(target MATCHES "_tests$")
      target_precompile_headers(${target} PRIVATE <boost/asio.hpp> <gtest/gtest.h>)
    else()
      target_precompile_headers(${target} PRIVATE <boost/asio.hpp>)
    endif()
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endforeach()
endfunction()

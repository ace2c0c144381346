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

# Asio (and gtest in test programs) is parsed once for the whole build: one precompiled
# header for libraries and one for test programs, made by an empty carrier library and
# reused by every target that uses Asio. A header of 200 MB per target would otherwise
# cost its build time and disk space over again in every library and test program.
function(brimlet_asio_pch carrier)
  if(TARGET ${carrier})
    return()
  endif()
  set(source ${PROJECT_BINARY_DIR}/${carrier}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// carries the shared precompiled header\n")
  add_library(${carrier} STATIC ${source})
  target_link_libraries(${carrier} PRIVATE brimlet_base Boost::headers ${ARGN})
  if(ARGN)
    target_precompile_headers(${carrier} PRIVATE <boost/asio.hpp> <gtest/gtest.h>)
  else()
    target_precompile_headers(${carrier} PRIVATE <boost/asio.hpp>)
  endif()
  target_compile_options(${carrier} PRIVATE -Wno-mismatched-new-delete)
endfunction()

# brimlet_asio_target(TARGET): TARGET parses Asio through the shared precompiled header
# and accepts Asio's coroutine frame allocator, which GCC 12 reports as a new/delete
# mismatch although it is not one.
function(brimlet_asio_target target)
  if(target MATCHES "_tests$")
    brimlet_asio_pch(brimlet_pch_asio_tests GTest::gtest)
    target_precompile_headers(${target} REUSE_FROM brimlet_pch_asio_tests)
  else()
    brimlet_asio_pch(brimlet_pch_asio)
    target_precompile_headers(${target} REUSE_FROM brimlet_pch_asio)
  endif()
  target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
endfunction()

# brimlet_uses_asio(NAME): the library brimlet_NAME and its test programs use Asio (see
# brimlet_asio_target). Call it after brimlet_tests.
function(brimlet_uses_asio name)
  foreach(target brimlet_${name} ${name}_unit_tests ${name}_browser_tests ${name}_pg_tests)
    if(TARGET ${target})
      brimlet_asio_target(${target})
    endif()
  endforeach()
endfunction()


# kv_library(NAME [DEPS ...]): a static library from src/*.cpp with include/ public,
# and, when tests/*.cpp exist, a GoogleTest program NAME_tests registered with CTest.
function(kv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  kv_tests(${name} ${name} ${ARG_TEST_DEPS})
endfunction()

# Tests that start the whole agent with its window or tray run one at a time: two WebKit
# agents side by side starve each other on a small, busy machine. The sanitizer builds
# run several times slower, so their limits grow, CTest's and the scripts' own alike
# (scripts/session.sh reads KV_TIMEOUT_SCALE).
if(KV_SANITIZE STREQUAL "")
  set(KV_TIMEOUT_SCALE 1)
else()
  set(KV_TIMEOUT_SCALE 3)
endif()

# The properties of such a test, for set_tests_properties or gtest_discover_tests:
# sets OUT to them with TIMEOUT (seconds, before scaling).
function(kv_desktop_session_properties out timeout)
  math(EXPR scaled "${timeout} * ${KV_TIMEOUT_SCALE}")
  set(${out} TIMEOUT ${scaled} ENVIRONMENT KV_TIMEOUT_SCALE=${KV_TIMEOUT_SCALE} PARENT_SCOPE)
endfunction()

# kv_desktop_session_test(TEST TIMEOUT): marks a registered test as one of them.
function(kv_desktop_session_test name timeout)
  kv_desktop_session_properties(props ${timeout})
  set_tests_properties(${name} PROPERTIES ${props})
  set_property(TEST ${name} APPEND PROPERTY RESOURCE_LOCK desktop_session)
endfunction()

# kv_tests(NAME [SESSION_TESTS GTEST_FILTER] LIBS...): tests/*.cpp of the current folder
# into NAME_tests. The tests SESSION_TESTS names start the agent's window: they get the
# desktop session's lock and limits.
function(kv_tests name)
  if(KV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SESSION_TESTS" "" ${ARGN})
  file(GLOB test_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(test_srcs)
    add_executable(${name}_tests ${test_srcs})
    set_target_properties(${name}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${name}_tests PRIVATE ${ARG_UNPARSED_ARGUMENTS} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name}_tests PRIVATE
      KV_BIN_DIR="${CMAKE_BINARY_DIR}/bin" KV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    if(ARG_SESSION_TESTS)
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "-${ARG_SESSION_TESTS}"
        PROPERTIES TIMEOUT 300)
      kv_desktop_session_properties(props 300)
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_SESSION_TESTS}"
        PROPERTIES ${props} RESOURCE_LOCK desktop_session)
    else()
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()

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

# kv_tests(NAME LIBS...): tests/*.cpp of the current folder into NAME_tests.
function(kv_tests name)
  if(KV_FUZZ)
    return()
  endif()
  file(GLOB test_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(test_srcs)
    add_executable(${name}_tests ${test_srcs})
    set_target_properties(${name}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${name}_tests PRIVATE ${ARGN} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name}_tests PRIVATE
      KV_BIN_DIR="${CMAKE_BINARY_DIR}/bin" KV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# Small helpers shared by every CMakeLists of the tree.

# A library of one module: every .cpp below its folder is a source; headers
# sit beside their sources and are included as "module/path/file.hpp".
function(tessarin_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(tessarin_${name} STATIC ${srcs})
  add_library(tessarin::${name} ALIAS tessarin_${name})
  target_include_directories(tessarin_${name} PUBLIC ${PROJECT_SOURCE_DIR}/libs)
  target_link_libraries(tessarin_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} tessarin_warnings)
endfunction()

# One test program per folder of tests/: every .cpp in that folder (not
# below it). Each GoogleTest case becomes its own CTest test.
function(tessarin_test_dir name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main tessarin_warnings)
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TESSARIN_TEST_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()

# A benchmark program under bench/.
function(tessarin_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark tessarin_warnings)
endfunction()

# A libFuzzer target under tests/fuzz/.
function(tessarin_fuzz name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tessarin_warnings)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  # scripts/fuzz builds only what the fuzz targets need.
  if(NOT TARGET fuzz_targets)
    add_custom_target(fuzz_targets)
  endif()
  add_dependencies(fuzz_targets ${name})
endfunction()

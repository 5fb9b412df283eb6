# kvn_warnings_are_errors(TARGET): with KVN_WERROR, a warning in TARGET's own sources fails the build.
function(kvn_warnings_are_errors target)
  if(KVN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# kvn_area(NAME DEPS <targets...>): the static library kestovarn_NAME from src/NAME/*.cpp,
# with src/ as include root. Sub-folders are libraries of their own (declare them in the
# area's CMakeLists before calling this).
set(KVN_MAIN_LIBS "" CACHE INTERNAL "")
function(kvn_area name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT sources)
    return()
  endif()
  add_library(kestovarn_${name} STATIC ${sources})
  add_library(kestovarn::${name} ALIAS kestovarn_${name})
  target_include_directories(kestovarn_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(kestovarn_${name} PUBLIC ${ARG_DEPS})
  kvn_warnings_are_errors(kestovarn_${name})
  set(KVN_MAIN_LIBS ${KVN_MAIN_LIBS} kestovarn_${name} CACHE INTERNAL "")
endfunction()

# kvn_test_labels(TARGET <labels...>): CTest labels of the cases of TARGET's latest
# gtest_discover_tests: `labels` on every case, those its cases register in the program
# (tests/support/labels.hpp, listed after each build) and "slow" on the cases of
# KVN_SLOW_CASES (tests/labels.cmake); the cases of KVN_SERIAL_CASES run alone, within
# KVN_SERIAL_TIMEOUT. Set by CTest as it reads the discovered cases
# (cmake/test_labels.cmake), since their names are known only after the build.
function(kvn_test_labels target)
  get_property(counter TARGET ${target} PROPERTY CTEST_DISCOVERED_TEST_COUNTER)
  set(listing "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.txt")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${target} "--kvn_list_labels=${listing}"
    COMMENT "Listing the CTest labels of ${target}" VERBATIM)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}[${counter}]_labels.cmake")
  file(WRITE "${script}"
    "set(kvn_cases [==[${CMAKE_CURRENT_BINARY_DIR}/${target}[${counter}]_tests.cmake]==])\n"
    "set(kvn_listing [==[${listing}]==])\n"
    "set(kvn_labels [==[${ARGN}]==])\n"
    "set(kvn_slow [==[${KVN_SLOW_CASES}]==])\n"
    "set(kvn_serial [==[${KVN_SERIAL_CASES}]==])\n"
    "set(kvn_serial_timeout [==[${KVN_SERIAL_TIMEOUT}]==])\n"
    "include([==[${CMAKE_SOURCE_DIR}/cmake/test_labels.cmake]==])\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# kvn_tests(NAME LIBS <targets...> [USES_BINARY] [LABELS <labels...>]): one GoogleTest
# executable kvn_NAME_tests from tests/NAME/*.cpp, its cases registered with CTest and
# labelled (LABELS on every case, see kvn_test_labels). USES_BINARY: the tests run the built
# `kestovarn` (path in KVN_BINARY), so they wait for it to link.
function(kvn_tests name)
  cmake_parse_arguments(ARG "USES_BINARY" "LOCK" "LIBS;SOURCES;LABELS" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(kvn_${name}_tests ${sources})
  target_include_directories(kvn_${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  kvn_warnings_are_errors(kvn_${name}_tests)
  target_link_libraries(kvn_${name}_tests PRIVATE ${ARG_LIBS} kvn_test_main GTest::gtest GTest::gmock)
  target_compile_definitions(kvn_${name}_tests PRIVATE
    KVN_BINARY="$<TARGET_FILE:kestovarn>" KVN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(ARG_USES_BINARY)
    add_dependencies(kvn_${name}_tests kestovarn)
  endif()
  # LOCK: a resource the binary's tests hold one at a time (ctest RESOURCE_LOCK).
  if(ARG_LOCK)
    gtest_discover_tests(kvn_${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 RESOURCE_LOCK ${ARG_LOCK})
  else()
    gtest_discover_tests(kvn_${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
  kvn_test_labels(kvn_${name}_tests ${ARG_LABELS})
endfunction()

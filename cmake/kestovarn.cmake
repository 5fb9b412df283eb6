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
  set(KVN_MAIN_LIBS ${KVN_MAIN_LIBS} kestovarn_${name} CACHE INTERNAL "")
endfunction()

# kvn_test_labels(TARGET <labels...>): CTest labels of the cases of TARGET's latest
# gtest_discover_tests: `labels` on every case, and those of KVN_CASE_LABELS
# (tests/labels.cmake) on the cases they name. Set by CTest as it reads the discovered
# cases (cmake/test_labels.cmake), since their names are known only after the build.
function(kvn_test_labels target)
  get_property(counter TARGET ${target} PROPERTY CTEST_DISCOVERED_TEST_COUNTER)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}[${counter}]_labels.cmake")
  file(WRITE "${script}"
    "set(kvn_cases [==[${CMAKE_CURRENT_BINARY_DIR}/${target}[${counter}]_tests.cmake]==])\n"
    "set(kvn_labels [==[${ARGN}]==])\n"
    "set(kvn_case_labels [==[${KVN_CASE_LABELS}]==])\n"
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
  target_link_libraries(kvn_${name}_tests PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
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

# Compares KVN_SLOW_CASES (tests/labels.cmake) with the cost data of a full run:
#   cmake -DCOSTS=build/Testing/Temporary/CTestCostData.txt -P cmake/check_slow_cases.cmake
# names every case that took 10 s or more without being listed, and every listed case that
# took less (those may only be quick on an idle machine: check before removing one).
# Fails when a case of ten seconds or more is not listed.
if(NOT COSTS OR NOT EXISTS "${COSTS}")
  message(FATAL_ERROR "give the cost data of a full run: -DCOSTS=<build>/Testing/Temporary/CTestCostData.txt")
endif()
include("${CMAKE_CURRENT_LIST_DIR}/../tests/labels.cmake")
file(STRINGS "${COSTS}" lines)
set(missing 0)
foreach(line IN LISTS lines)
  if(line STREQUAL "---")
    break()  # the failed cases of the last run follow
  endif()
  if(NOT line MATCHES "^(.+) [0-9]+ ([0-9.]+)$")
    continue()
  endif()
  set(cost "${CMAKE_MATCH_2}")
  string(REGEX REPLACE "  # .*$" "" name "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "\\..*" "" whole "${cost}")
  list(FIND KVN_SLOW_CASES "${name}" at)
  if(whole GREATER_EQUAL 10 AND at EQUAL -1)
    message("not listed, ${cost} s: ${name}")
    math(EXPR missing "${missing} + 1")
  elseif(whole LESS 10 AND at GREATER -1)
    message("listed, ${cost} s: ${name}")
  endif()
endforeach()
if(missing GREATER 0)
  message(FATAL_ERROR "${missing} cases of ten seconds or more are not in KVN_SLOW_CASES (tests/labels.cmake)")
endif()

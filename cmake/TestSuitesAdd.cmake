# SPDX-License-Identifier: MIT
# Run after a test program is built (cmake -P): writes CTEST_FILE with one CTest test for each GoogleTest
# suite of EXECUTABLE, run in WORKING_DIR, and the list of suites (ilbm_suites) with the number of tests of
# each (ilbm_suite_tests_<suite>).
execute_process(COMMAND ${EXECUTABLE} --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE result
  TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    # A suite's line: its name and a dot (a typed suite adds "  # TypeParam = ...").
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
  elseif(suite AND line MATCHES "^  [^ ]")
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()
set(script "set(ilbm_suites \"\")\n")
foreach(suite IN LISTS suites)
  string(APPEND script "add_test([==[${suite}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n")
  string(APPEND script "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==])\n")
  string(APPEND script "list(APPEND ilbm_suites [==[${suite}]==])\n")
  string(APPEND script "set(ilbm_suite_tests_${suite} ${count_${suite}})\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")

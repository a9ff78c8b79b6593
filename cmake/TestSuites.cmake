# SPDX-License-Identifier: MIT
# CTest tests of a GoogleTest program: one for each test (the default), or with ILBM_CTEST_SUITES one for
# each suite, which runs all of the suite's tests in one process (CI: a sanitizer's start-up a process
# costs more than most tests).
option(ILBM_CTEST_SUITES "One CTest test for each GoogleTest suite instead of each test" OFF)
include(GoogleTest)
set(ILBM_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TestSuitesAdd.cmake)

# ilbm_discover_tests(target [ENVIRONMENT var=value...] [LONG_SUITES suite...]): LONG_SUITES start first.
function(ilbm_discover_tests target)
  cmake_parse_arguments(arg "" "" "ENVIRONMENT;LONG_SUITES" ${ARGN})
  if(NOT ILBM_CTEST_SUITES)
    if(arg_ENVIRONMENT)
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}" TIMEOUT 600)
    else()
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
    endif()
    return()
  endif()
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D EXECUTABLE=$<TARGET_FILE:${target}> -D CTEST_FILE=${ctest_file}
      -D WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR} -P ${ILBM_SUITES_SCRIPT}
    BYPRODUCTS ${ctest_file}
    VERBATIM)
  # A suite runs as long as its tests together: the timeout grows with the number of tests.
  set(include "if(EXISTS [==[${ctest_file}]==])\n  include([==[${ctest_file}]==])\n")
  string(APPEND include "  foreach(suite IN LISTS ilbm_suites)\n")
  string(APPEND include "    math(EXPR timeout \"600 + 60 * \${ilbm_suite_tests_\${suite}}\")\n")
  string(APPEND include "    set_tests_properties(\${suite} PROPERTIES TIMEOUT \${timeout})\n  endforeach()\n")
  if(arg_ENVIRONMENT)
    string(APPEND include "  set_tests_properties(\${ilbm_suites} PROPERTIES ENVIRONMENT [==[${arg_ENVIRONMENT}]==])\n")
  endif()
  foreach(suite IN LISTS arg_LONG_SUITES)
    string(APPEND include "  list(FIND ilbm_suites [==[${suite}]==] at)\n  if(at GREATER -1)\n")
    string(APPEND include "    set_tests_properties([==[${suite}]==] PROPERTIES COST 1000)\n  endif()\n")
  endforeach()
  string(APPEND include "else()\n  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake "${include}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
endfunction()

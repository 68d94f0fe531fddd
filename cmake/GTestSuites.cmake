# One CTest test per GoogleTest suite of a test program, named
# "<program>.<Suite>": it runs the program with --gtest_filter=<Suite>.*.
# A sanitized test program takes one to two seconds of CPU to start (the
# loader relocates the sanitizers' records of the whole library, and the
# leak check scans the heap at exit), so a process per suite rather than per
# test saves three quarters of those starts; the suites still run beside one
# another. The suites are listed after each build of the program, as
# gtest_discover_tests does.
#
#   dizodi_add_test_suites(<target> LABELS <label> TIMEOUT <seconds a test>)
#
# A suite's time limit is TIMEOUT for each test it holds. Before CTest has
# timings of its own, the suites with the most tests start first.

if(CMAKE_SCRIPT_MODE_FILE)
  # Called after a build: lists the program's suites into OUTPUT.
  execute_process(COMMAND ${PROGRAM} --gtest_list_tests WORKING_DIRECTORY ${WORKING_DIRECTORY} TIMEOUT 60
                  RESULT_VARIABLE rc OUTPUT_VARIABLE listed ERROR_VARIABLE errors)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${rc}):\n${listed}${errors}")
  endif()
  # Only the suites' names are read; a test's printed parameter may hold a ';'.
  string(REPLACE ";" "," listed "${listed}")
  string(REGEX MATCHALL "[^\n]+" lines "${listed}")
  get_filename_component(program_name ${PROGRAM} NAME)
  set(script "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #]+)\\.( .*)?$")
      list(APPEND suites ${CMAKE_MATCH_1})
      set(suite ${CMAKE_MATCH_1})
      set(count_${suite} 0)
    elseif(suite AND line MATCHES "^  [^ ]")
      math(EXPR count_${suite} "${count_${suite}} + 1")
    endif()
  endforeach()
  foreach(suite IN LISTS suites)
    math(EXPR limit "${TIMEOUT} * ${count_${suite}}")
    set(name "${program_name}.${suite}")
    string(APPEND script "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
           "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${LABELS}]==] TIMEOUT ${limit} COST ${count_${suite}} "
           "WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==])\n")
  endforeach()
  file(WRITE ${OUTPUT} "${script}")
  return()
endif()

function(dizodi_add_test_suites target)
  cmake_parse_arguments(arg "" "LABELS;TIMEOUT" "" ${ARGN})
  set(tests_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DOUTPUT=${tests_file} -DLABELS=${arg_LABELS}
            -DTIMEOUT=${arg_TIMEOUT} -DWORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR} -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    BYPRODUCTS ${tests_file}
    VERBATIM)
  # Before the program is built, CTest shows one test that says so.
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(WRITE ${include_file}
       "if(EXISTS [==[${tests_file}]==])\n  include([==[${tests_file}]==])\n"
       "else()\n  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

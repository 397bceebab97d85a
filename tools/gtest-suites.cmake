# Lists the tests of a GoogleTest program and writes a ctest file that runs
# them one test suite per process (or one case per process with EACH_CASE):
# a process start under the sanitizers costs about a second, far more than
# most cases.  Run after each link of the program (corvane_gtest_suites in
# the top CMakeLists.txt); the file is read by ctest.
#
#   cmake -DPROGRAM=<exe> -DOUT=<file.cmake> -DWORKDIR=<dir> [-DENVIRONMENT=<A=1|B=2>]
#         [-DEACH_CASE=ON] [-DCOST_PER_CASE=<n>] -P gtest-suites.cmake
#
# A suite's ctest test is named after the suite and runs the program with
# --gtest_filter=<suite>.*; a failure prints the failing cases by name.  Its
# time limit grows with its number of cases: 600 s, and 20 s for every case
# after the first, at most 1200 s.  Its COST (ctest starts costly tests
# first when it has no timings of its own yet) is its number of cases times
# COST_PER_CASE.  Suites and cases named DISABLED_* are left out, as
# GoogleTest leaves them out of a run.
foreach(var PROGRAM OUT WORKDIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "gtest-suites.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT DEFINED COST_PER_CASE)
  set(COST_PER_CASE 1)
endif()
string(REPLACE "|" ";" environment "${ENVIRONMENT}")

execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKDIR}"
                TIMEOUT 120
                RESULT_VARIABLE rc
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${rc}):\n${listing}\n${errors}")
endif()

# The listing: "Suite.  # TypeParam = ..." lines, each followed by its
# cases, indented: "  Case  # GetParam() = ...".
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "#.*$" "" line "${line}")
  string(STRIP "${line}" name)
  if(name STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^ ")
    string(REGEX REPLACE "\\.$" "" suite "${name}")
    if(suite MATCHES "^DISABLED_" OR suite MATCHES "/DISABLED_")
      set(suite "")
    else()
      string(MAKE_C_IDENTIFIER "${suite}" key)
      list(APPEND suites "${suite}")
      set(cases_${key})
    endif()
  elseif(NOT suite STREQUAL "" AND NOT name MATCHES "^DISABLED_")
    list(APPEND cases_${key} "${name}")
  endif()
endforeach()

function(emit name filter ncases)
  math(EXPR timeout "600 + 20 * (${ncases} - 1)")
  if(timeout GREATER 1200)
    set(timeout 1200)
  endif()
  math(EXPR cost "${ncases} * ${COST_PER_CASE}")
  string(APPEND text
    "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
    " TIMEOUT ${timeout} COST ${cost}")
  if(environment)
    string(APPEND text " ENVIRONMENT [==[${environment}]==]")
  endif()
  string(APPEND text ")\n")
  set(text "${text}" PARENT_SCOPE)
endfunction()

set(text "# Written by tools/gtest-suites.cmake from ${PROGRAM} --gtest_list_tests.\n")
foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" key)
  list(LENGTH cases_${key} n)
  if(n EQUAL 0)
    continue()
  endif()
  if(EACH_CASE)
    foreach(c IN LISTS cases_${key})
      emit("${suite}.${c}" "${suite}.${c}" 1)
    endforeach()
  else()
    emit("${suite}" "${suite}.*" ${n})
  endif()
endforeach()
file(WRITE "${OUT}.new" "${text}")
file(RENAME "${OUT}.new" "${OUT}")

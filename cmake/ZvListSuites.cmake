# Run after a test executable is linked (cmake -D ZV_ARGS=<file> -P ZvListSuites.cmake):
# lists its tests and writes the CTest file that runs them one test suite per process.
# The arguments file (written at configure time by zv_discover_test_suites) sets
#   ZV_EXE      the test executable
#   ZV_OUT      the CTest file to write
#   ZV_PREFIX   prefix of every CTest name (e.g. "portable.")
#   ZV_FILTER   a GoogleTest filter choosing the tests (empty: every test)
#   ZV_LABELS   the tests' labels
#   ZV_ENV      environment of the tests (a list of NAME=value)
#
# One process per suite instead of one per test: under the sanitizers a process
# costs about a third of a second to start and end, more than most tests take.
# Tests of a suite share a process as GoogleTest runs them anywhere else; each
# suite still gets its own.
include("${ZV_ARGS}")

function(_zv_list out_var)
    execute_process(COMMAND "${ZV_EXE}" --gtest_list_tests ${ARGN}
        OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err TIMEOUT 60)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "Listing the tests of ${ZV_EXE} failed (${rc}):\n${err}")
    endif()
    # "Suite.\n  Test\n  Test2  # GetParam() = ...\n": one entry per test, "Suite.Test".
    string(REPLACE ";" "\\;" listing "${listing}")
    string(REPLACE "\n" ";" lines "${listing}")
    set(suite "")
    set(tests)
    foreach(line IN LISTS lines)
        string(REGEX REPLACE " *#.*$" "" line "${line}")
        if(line STREQUAL "")
            continue()
        endif()
        if(line MATCHES "^  +(.+)$")
            if(NOT suite STREQUAL "")
                list(APPEND tests "${suite}${CMAKE_MATCH_1}")
            endif()
        elseif(line MATCHES "^([^ ].*\\.)$")
            set(suite "${CMAKE_MATCH_1}")
        endif()
    endforeach()
    set(${out_var} "${tests}" PARENT_SCOPE)
endfunction()

# The suite of "Inst/Suite.Test/0" is "Inst/Suite"; a test name holds no '.'.
function(_zv_suite_of test out_var)
    string(REGEX REPLACE "\\.[^.]*$" "" s "${test}")
    set(${out_var} "${s}" PARENT_SCOPE)
endfunction()

_zv_list(all)
if(ZV_FILTER STREQUAL "")
    set(chosen "${all}")
else()
    _zv_list(chosen "--gtest_filter=${ZV_FILTER}")
endif()

# Groups the tests of <list> by suite, in the order GoogleTest lists them: sets
# <var>_suites and, per suite, <var>_<suite as identifier> to its tests. Disabled
# tests are left out (GoogleTest does not run them unless asked).
macro(_zv_group list var)
    foreach(t IN LISTS ${list})
        if(t MATCHES "(^|/|\\.)DISABLED_")
            continue()
        endif()
        _zv_suite_of("${t}" s)
        string(MAKE_C_IDENTIFIER "${s}" key)
        if(NOT DEFINED ${var}_seen_${key})
            list(APPEND ${var}_suites "${s}")
            set(${var}_seen_${key} 1)
        endif()
        list(APPEND ${var}_${key} "${t}")
    endforeach()
endmacro()
_zv_group(chosen chosen)
_zv_group(all all)

string(JOIN ";" labels ${ZV_LABELS})
string(JOIN ";" env ${ZV_ENV})
set(text "# Written by ZvListSuites.cmake from `${ZV_EXE} --gtest_list_tests`.\n")
foreach(s IN LISTS chosen_suites)
    string(MAKE_C_IDENTIFIER "${s}" key)
    list(LENGTH chosen_${key} n)
    list(LENGTH all_${key} whole)
    if(n EQUAL whole)
        set(filter "${s}.*")
    else()
        string(JOIN ":" filter ${chosen_${key}})
    endif()
    set(name "${ZV_PREFIX}${s}")
    # The suite is skipped when every test of it skipped; a suite in which some
    # tests passed and others skipped passes (the skipped ones are in its output).
    if(n EQUAL 1)
        set(skip "\\[  SKIPPED \\] 1 test, listed below")
    else()
        set(skip "\\[  SKIPPED \\] ${n} tests, listed below")
    endif()
    string(APPEND text
        "add_test([==[${name}]==] [==[${ZV_EXE}]==] [==[--gtest_filter=${filter}]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${labels}]==]"
        " SKIP_REGULAR_EXPRESSION [==[${skip}]==])\n")
    if(NOT env STREQUAL "")
        string(APPEND text
            "set_tests_properties([==[${name}]==] PROPERTIES ENVIRONMENT [==[${env}]==])\n")
    endif()
endforeach()
file(WRITE "${ZV_OUT}.new" "${text}")
file(RENAME "${ZV_OUT}.new" "${ZV_OUT}")

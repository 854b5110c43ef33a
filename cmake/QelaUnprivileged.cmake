# Reruns of permission tests under an ordinary user, where running as root would hide a fault.
#
# qela_add_unprivileged_test(<test target> FILTER <gtest filter> LABEL <label>
#                            [NAME <ctest name>] [TIMEOUT <seconds>])
#
# Adds one ctest case, <test target>_unprivileged unless NAME says otherwise, that runs the
# already-built GoogleTest binary of <test target> with --gtest_filter=<filter> under
#   setpriv --reuid=65534 --regid=65534 --clear-groups
# It fails when the filter selects no test, and it is skipped (not failed) when ctest does not
# run as root (an ordinary user's own run of the suite already is the unprivileged one) or when
# the binary is not built in this build (the ThreadSanitizer build builds a few suites only).
#
# What the test must do: make its temporary folders itself inside a folder uid 65534 can write
# (mkdtemp under /tmp does), never rely on files made before the switch, and skip the cases
# that need root (chown to another user) when geteuid() != 0. The binary and every folder
# above it must be readable and searchable by others (a build under umask 022 is).
#
# This file is also the runner: ctest calls it with `cmake -P`.

if(CMAKE_SCRIPT_MODE_FILE AND CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  set(_skip "QELA-UNPRIVILEGED-SKIP")
  execute_process(COMMAND id -u OUTPUT_VARIABLE _uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _uid STREQUAL "0")
    message("${_skip}: not run as root (uid ${_uid}), so the suite itself ran unprivileged")
    return()
  endif()
  # A build of some targets only (the ThreadSanitizer one) lacks the binary; the suite's own
  # discovery reports that as <target>_NOT_BUILT.
  if(NOT EXISTS ${QELA_TEST_BINARY})
    message("${_skip}: ${QELA_TEST_BINARY} is not built here")
    return()
  endif()
  set(_as ${QELA_SETPRIV} --reuid=65534 --regid=65534 --clear-groups --)
  execute_process(COMMAND ${_as} test -r ${QELA_TEST_BINARY} -a -x ${QELA_TEST_BINARY}
                  RESULT_VARIABLE _reachable)
  if(NOT _reachable EQUAL 0)
    message(FATAL_ERROR "${QELA_TEST_BINARY} is not readable and executable by uid 65534: "
                        "its folders must be open to others (build under umask 022)")
  endif()
  execute_process(COMMAND ${_as} ${QELA_TEST_BINARY} "--gtest_filter=${QELA_GTEST_FILTER}"
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  message("${_out}")
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "unprivileged run failed (${_rc})")
  endif()
  if(NOT _out MATCHES "\\[==========\\] [1-9][0-9]* tests? from")
    message(FATAL_ERROR "the filter '${QELA_GTEST_FILTER}' selects no test")
  endif()
  return()
endif()

set(QELA_UNPRIVILEGED_RUNNER ${CMAKE_CURRENT_LIST_FILE})

function(qela_add_unprivileged_test target)
  cmake_parse_arguments(U "" "FILTER;LABEL;NAME;TIMEOUT" "" ${ARGN})
  if(NOT U_FILTER OR NOT U_LABEL)
    message(FATAL_ERROR "qela_add_unprivileged_test(${target}) needs FILTER and LABEL")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "qela_add_unprivileged_test: no target ${target}")
  endif()
  if(NOT U_NAME)
    set(U_NAME ${target}_unprivileged)
  endif()
  if(NOT U_TIMEOUT)
    set(U_TIMEOUT 300)
  endif()
  find_program(QELA_SETPRIV setpriv REQUIRED)
  add_test(NAME ${U_NAME}
           COMMAND ${CMAKE_COMMAND} -DQELA_SETPRIV=${QELA_SETPRIV}
                   -DQELA_TEST_BINARY=$<TARGET_FILE:${target}>
                   -DQELA_GTEST_FILTER=${U_FILTER} -P ${QELA_UNPRIVILEGED_RUNNER})
  set_tests_properties(${U_NAME} PROPERTIES
    LABELS "${U_LABEL}" TIMEOUT ${U_TIMEOUT}
    SKIP_REGULAR_EXPRESSION "QELA-UNPRIVILEGED-SKIP")
endfunction()

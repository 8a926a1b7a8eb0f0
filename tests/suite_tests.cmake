# Run after a test program is built: lists its tests and writes one CTest test per
# suite (`--gtest_filter=<suite>.*`) into CTEST_FILE. A process per suite rather than
# per test: under the sanitizers a program's start costs a third of a second of CPU,
# which over a thousand tests was minutes of a two-core run.
# With PER_TEST on, one CTest test per test (`<suite>.<test>`) instead: under
# ThreadSanitizer no forked child of a multi-threaded process may start a thread, and the
# threads that earlier tests of a program released live until it ends.
# Inputs: TEST_EXECUTABLE, CTEST_FILE, TEST_LIST (the variable naming the program's
# tests), LABELS, WORKING_DIRECTORY, PER_TEST.
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKING_DIRECTORY}"
                TIMEOUT 60
                RESULT_VARIABLE rc
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${rc}): ${errors}")
endif()

# "Suite." lines start a suite, indented lines name its tests ("  Name  # GetParam() = …").
# Disabled tests are halves that a test starts in a child process, not tests of their own:
# a suite of nothing else gets no entry.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([^ ]+)" AND suite)
    set(test "${CMAKE_MATCH_1}")
    if(NOT test MATCHES "^DISABLED_" AND NOT suite MATCHES "(^|/)DISABLED_")
      if(PER_TEST)
        list(APPEND suites "${suite}.${test}")
      else()
        list(APPEND suites "${suite}")
      endif()
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES suites)

# LAUNCHER: a command that runs each test program (dbus-run-session for the window).
set(launcher "")
foreach(word IN LISTS LAUNCHER)
  string(APPEND launcher "[==[${word}]==] ")
endforeach()

set(text "")
foreach(suite IN LISTS suites)
  if(PER_TEST)
    set(filter "${suite}")
  else()
    set(filter "${suite}.*")
  endif()
  string(APPEND text
    "add_test([=[${suite}]=] ${launcher} [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([=[${suite}]=] PROPERTIES LABELS [==[${LABELS}]==]"
    " WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==])\n")
endforeach()
string(APPEND text "set(${TEST_LIST} [==[${suites}]==])\n")
file(WRITE "${CTEST_FILE}" "${text}")

# Run after each link of a GoogleTest program (see qv_gtest_suites in Modules.cmake): lists the
# program's suites and writes OUT, which registers one ctest test per suite. The test runs every
# test of the suite in one process, named "<suite>.*" like the filter it passes.
#
# Inputs (-D): EXE, WORKDIR, OUT, LABELS (comma-separated), TIMEOUT.
cmake_minimum_required(VERSION 3.25)
execute_process(
  COMMAND "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}"
  OUTPUT_VARIABLE listed
  ERROR_VARIABLE listed_err
  RESULT_VARIABLE rc
  TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${listed}${listed_err}")
endif()

# A suite line is the suite's name and a dot at the start of a line ("Codec." or, for a
# parametrised suite, "Paths/RelayTest."), possibly followed by a comment on its type
# parameter. Test lines start with spaces; gtest_main's own first line has a space before any dot.
string(REGEX MATCHALL "(^|\n)[A-Za-z0-9_/]+\\.( |\n|$)" suites "${listed}")
string(REPLACE "," ";" labels "${LABELS}")
set(out "")
set(seen "")
foreach(match IN LISTS suites)
  string(STRIP "${match}" suite)
  string(REGEX REPLACE "\\.$" "" suite "${suite}")
  if(suite IN_LIST seen)
    continue()
  endif()
  list(APPEND seen "${suite}")
  string(APPEND out
    "add_test([=[${suite}.*]=] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==] "
    "--gtest_also_run_disabled_tests)\n"
    "set_tests_properties([=[${suite}.*]=] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] "
    "LABELS [==[${labels}]==] TIMEOUT ${TIMEOUT})\n")
endforeach()
if(NOT seen)
  message(FATAL_ERROR "${EXE} lists no test suite:\n${listed}")
endif()
file(WRITE "${OUT}" "${out}")

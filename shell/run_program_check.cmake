# Runs PROGRAM with the words of ARGS (separated by '|'), and fails unless it
# exits with status 0 and writes exactly EXPECT (where '~' stands for a line
# end) on standard output.  Used by the end-to-end tests of the programs.
string(REPLACE "|" ";" words "${ARGS}")
string(REPLACE "~" "\n" expected "${EXPECT}")
execute_process(COMMAND ${PROGRAM} ${words}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc TIMEOUT 20)
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "${PROGRAM} exited with '${rc}' (expected 0); output: '${out}'")
endif()
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "${PROGRAM} wrote '${out}', expected '${expected}'")
endif()
message(STATUS "${PROGRAM}: status 0, output '${out}'")

# Runs PROGRAM with the words of ARGS (separated by '|'), and fails unless it
# exits with EXPECT_RC (0 when not given) and writes exactly EXPECT (where '~'
# stands for a line end) on standard output; with EXPECT_ERR_REGEX its error
# output must match that expression, without it the error output must be
# empty.  Used by the end-to-end tests of the programs.
string(REPLACE "|" ";" words "${ARGS}")
string(REPLACE "~" "\n" expected "${EXPECT}")
if(NOT DEFINED EXPECT_RC)
  set(EXPECT_RC 0)
endif()
execute_process(COMMAND ${PROGRAM} ${words}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 20)
if(NOT rc STREQUAL "${EXPECT_RC}")
  message(FATAL_ERROR "${PROGRAM} exited with '${rc}' (expected ${EXPECT_RC}); output: '${out}', "
                      "error output: '${err}'")
endif()
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "${PROGRAM} wrote '${out}', expected '${expected}'")
endif()
if(DEFINED EXPECT_ERR_REGEX)
  string(REPLACE "~" "\n" err_expected "${EXPECT_ERR_REGEX}")
  if(NOT err MATCHES "${err_expected}")
    message(FATAL_ERROR "error output '${err}' does not match '${err_expected}'")
  endif()
elseif(NOT err STREQUAL "")
  message(FATAL_ERROR "unexpected error output '${err}'")
endif()
message(STATUS "${PROGRAM}: status ${rc}, output '${out}', error output '${err}'")

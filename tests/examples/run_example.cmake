# Runs PROGRAM: it must exit with 0 and print exactly the line EXPECTED.
execute_process(COMMAND ${PROGRAM} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
set(EXPECTED "${EXPECTED}\n")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} exited with ${rc}\n${out}\n${err}")
endif()
if(NOT out STREQUAL EXPECTED)
  message(FATAL_ERROR "${PROGRAM} printed\n${out}\ninstead of\n${EXPECTED}")
endif()

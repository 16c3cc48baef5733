# Runs a table generator and fails when its output differs from the
# checked-in file. With MODEL the generator writes the tables of that model
# file (--tables-only MODEL).
set(args)
if(DEFINED MODEL)
  set(args --tables-only ${MODEL})
endif()
execute_process(COMMAND ${PYTHON} ${GENERATOR} ${args} OUTPUT_VARIABLE generated RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${GENERATOR} failed: ${rc}")
endif()
file(READ ${EXPECTED} expected)
if(NOT generated STREQUAL expected)
  message(FATAL_ERROR "${EXPECTED} is stale: run ${GENERATOR} ${args} > ${EXPECTED}")
endif()

# Runs a table generator (with the space-separated GENERATOR_ARGS, if any) and
# fails when its output differs from the checked-in file.
separate_arguments(args UNIX_COMMAND "${GENERATOR_ARGS}")
execute_process(COMMAND ${PYTHON} ${GENERATOR} ${args} OUTPUT_VARIABLE generated RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${GENERATOR} failed: ${rc}")
endif()
file(READ ${EXPECTED} expected)
if(NOT generated STREQUAL expected)
  message(FATAL_ERROR "${EXPECTED} is stale: run ${GENERATOR} ${GENERATOR_ARGS} > ${EXPECTED}")
endif()

# The algorithm module's enrolment step, finishing, identification against
# five full fingers and update, per sensor configuration.
fp_add_bench(NAME bench_ta_algo SOURCES ta_algo_bench.cpp
  LIBS ta_core fp_algo_fixture fp_sim ${FP_ALGORITHM_MODULES})

# Dense ridge images per touch and their correlation per template and per
# union (the further stage's cost).
fp_add_bench(NAME bench_ridge SOURCES ridge_bench.cpp LIBS algo_extract algo_core fp_sim)

# The proxy's waits and the navigation loop on the virtual board: CPU cost
# while waiting, and the latency of a touch and of a stop.
fp_add_bench(NAME bench_hal_proxy SOURCES hal_proxy_bench.cpp LIBS hal_proxy_peer)

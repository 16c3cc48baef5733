# The extension socket service over a stand-in test interface: a command's
# round trip with the worker hand-over, and a whole-image capture report.
fp_add_bench(NAME bench_ext_socket SOURCES ext_socket_bench.cpp LIBS hal_daemon_peer)

#!/usr/bin/env python3
"""The TA image defines exactly the three entry points in its dynamic symbol
table, beside what the toolchain itself puts there."""
import subprocess
import sys

ENTRY_POINTS = {"tz_app_init", "tz_app_cmd_handler", "tz_app_shutdown"}
# Symbols the linker or the sanitizer runtimes may add to any shared object.
TOOLCHAIN = ("_init", "_fini", "_edata", "_end", "__bss_start", "__asan", "__ubsan", "__tsan", "__sanitizer",
             "__lsan", "__odr_asan", "___asan")

out = subprocess.run(["nm", "-D", "--defined-only", sys.argv[1]], check=True, capture_output=True, text=True).stdout
names = {line.split()[-1] for line in out.splitlines() if line.strip()}
missing = ENTRY_POINTS - names
extra = sorted(n for n in names - ENTRY_POINTS if not n.startswith(TOOLCHAIN))
if missing or extra:
    print("missing:", sorted(missing))
    print("unexpected exports:", extra)
    sys.exit(1)
print("exports:", sorted(names & ENTRY_POINTS))

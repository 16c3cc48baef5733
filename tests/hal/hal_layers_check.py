#!/usr/bin/env python3
"""Checks that the HAL's layers stand on each other downwards only, at the
level of the linker's symbols, and that the delivered library holds them all.

usage: hal_layers_check.py library.so layer.a... (lowest layer first)

Every symbol that a layer's archive needs and another layer's archive
defines must come from a layer below it; every global symbol that a layer
defines must be exported by the library. The build's include paths stop an
upward include; this catches the call that a declaration of its own lets
through.
"""
import subprocess
import sys


def symbols(path, *flags):
    out = subprocess.run(["nm", "-g", *flags, path], check=True, capture_output=True, text=True).stdout
    return [line.split() for line in out.splitlines() if line and not line.endswith(":")]


def demangle(name):
    return subprocess.run(["c++filt", name], capture_output=True, text=True).stdout.strip()


def main():
    library, layers = sys.argv[1], sys.argv[2:]
    name = lambda path: path.rsplit("/", 1)[-1]
    defined = {}
    for rank, path in enumerate(layers):
        for fields in symbols(path, "--defined-only"):
            # Weak definitions (inline functions, vtables, type information)
            # are emitted wherever they are used: they are nobody's layer.
            if len(fields) == 3 and fields[1] not in "VWvw":
                defined.setdefault(fields[2], rank)
    problems = []
    for rank, path in enumerate(layers):
        for fields in symbols(path, "--undefined-only"):
            owner = defined.get(fields[-1])
            if owner is not None and owner > rank:
                problems.append("%s needs %s from %s above it" % (name(path), demangle(fields[-1]),
                                                                   name(layers[owner])))
    exported = {fields[2] for fields in symbols(library, "-D", "--defined-only") if len(fields) == 3}
    for symbol, rank in sorted(defined.items()):
        if symbol not in exported:
            problems.append("%s of %s is not in %s" % (demangle(symbol), name(layers[rank]), name(library)))
    if problems:
        return "\n".join(problems)
    print("%d layers, %d symbols: downwards only, all in %s" % (len(layers), len(defined), name(library)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

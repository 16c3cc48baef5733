#!/usr/bin/env python3
"""Checks that the product's code names the library's integer properties.

Every property key and its default are written once, in the table of
algo/core/qmx_params.h; code under algo/ and ta/ reads and writes a property
by its QMX_PARAM_* name. Reported:

  key        a string literal outside the table that is a property key (one of
             the table's, or any "qmx." key): a key spelled at a call site,
             with a default of its own;
  unused     a row whose name no code uses: a default nobody reads.

Before the tree, the check runs itself on drawn snippets, so that a scanner
that finds nothing cannot pass unseen.

Usage: check_params.py --source DIR
Exit 0 when nothing is found; otherwise one line per finding and exit 1.
"""
import argparse
import os
import re
import sys

TABLE = os.path.join("algo", "core", "qmx_params.h")
ROOMS = ("algo", "ta")
EXTENSIONS = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
ROW_RE = re.compile(r'\{\s*(QMX_PARAM_\w+)\s*,\s*"([^"]+)"')


def literals(text):
    """(line, string) for every string literal of C++ source text, comments skipped."""
    out = []
    i, line, n = 0, 1, len(text)
    while i < n:
        ch = text[i]
        if ch == "\n":
            line += 1
            i += 1
        elif text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
        elif ch in "\"'":
            j, value = i + 1, []
            while j < n and text[j] != ch:
                if text[j] == "\\" and j + 1 < n:
                    value.append(text[j:j + 2])
                    j += 2
                    continue
                value.append(text[j])
                j += 1
            if ch == '"':
                out.append((line, "".join(value)))
            i = j + 1
        else:
            i += 1
    return out


def table_rows(text):
    return {name: key for name, key in ROW_RE.findall(text)}


def findings(sources, rows):
    """sources: {path: text}; rows: {QMX_PARAM_name: key}."""
    keys = set(rows.values())
    found = []
    used = set()
    for path, text in sorted(sources.items()):
        for line, value in literals(text):
            if value in keys or value.startswith("qmx."):
                found.append(f"{path}:{line}: key \"{value}\" spelled at a call site: read it by its QMX_PARAM_ name")
        used.update(re.findall(r"\bQMX_PARAM_\w+", text))
    for name in sorted(rows):
        if name not in used:
            found.append(f"{TABLE}: unused row {name} (\"{rows[name]}\"): no code reads or writes it")
    return found


def self_test():
    rows = {"QMX_PARAM_A": "qmx.a", "QMX_PARAM_OLD": "old_key", "QMX_PARAM_IDLE": "qmx.idle"}
    sources = {
        "x.cpp": '// "qmx.a" in a comment\n/* "qmx.b" */ int v = qmx_param_get(c, QMX_PARAM_A);\n'
                 'int w = qmx_context_get_int(c, "qmx.new", 3);\nint u = get(c, "old_key", 1) + QMX_PARAM_OLD;\n'
                 'const char* s = "not a key \\" qmx.";\n',
    }
    got = findings(sources, rows)
    want = [
        'x.cpp:3: key "qmx.new" spelled at a call site: read it by its QMX_PARAM_ name',
        'x.cpp:4: key "old_key" spelled at a call site: read it by its QMX_PARAM_ name',
        f'{TABLE}: unused row QMX_PARAM_IDLE ("qmx.idle"): no code reads or writes it',
    ]
    if got != want:
        print("check_params.py: the self-check failed:\n  got  " + "\n       ".join(got) + "\n  want " +
              "\n       ".join(want))
        return False
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    if not self_test():
        return 1
    with open(os.path.join(args.source, TABLE), encoding="utf-8") as f:
        rows = table_rows(f.read())
    if not rows:
        print(f"check_params.py: no rows read from {TABLE}")
        return 1
    sources = {}
    for room in ROOMS:
        for folder, _, files in os.walk(os.path.join(args.source, room)):
            for name in files:
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, args.source)
                if name.endswith(EXTENSIONS) and rel != TABLE:
                    with open(path, encoding="utf-8", errors="replace") as f:
                        sources[rel] = f.read()
    found = findings(sources, rows)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

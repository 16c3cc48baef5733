#!/usr/bin/env python3
"""Checks that the build's layers stand on each other downwards only.

The allowed arrows are data (cmake/layers.txt): every room (a folder of the
source tree) names the rooms it stands on, ground floor first. Two checks:

  links     every target's links (the graph the configure step wrote, see
            cmake/FpLayers.cmake) go to its own room or to rooms it stands on,
            directly or further down, and the target graph has no cycle;
  includes  every project file that a compiled file reaches through its
            #include lines (resolved as the compiler does, with the include
            paths of compile_commands.json) lies in the including file's room
            or in a room it stands on.

Usage: check_layers.py --source DIR --layers FILE
                       [--graph FILE] [--compile-commands FILE]
Exit 0 when both hold; otherwise one line per wrong arrow and exit 1.
"""
import argparse
import json
import os
import re
import shlex
import sys


def read_layers(path):
    """Rooms in order with what each stands on; every room named before use."""
    stands_on = {}
    errors = []
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            room, sep, below = line.partition(":")
            room = room.strip().rstrip("/")
            if not sep or not room:
                errors.append(f"{path}:{number}: expected 'room: rooms below'")
                continue
            if room in stands_on:
                errors.append(f"{path}:{number}: room {room} listed twice")
                continue
            names = [b.rstrip("/") for b in below.split()]
            for b in names:
                if b not in stands_on:
                    errors.append(f"{path}:{number}: {room} stands on {b}, which is not listed above it")
            stands_on[room] = [b for b in names if b in stands_on]
    # What each room may reach: itself and the closure of what it stands on.
    reach = {}
    for room, below in stands_on.items():
        r = {room}
        for b in below:
            r |= reach[b]
        reach[room] = r
    return reach, errors


def room_of(rel_path, rooms):
    """The deepest listed folder holding rel_path (a path relative to the tree)."""
    parts = rel_path.split("/")
    for n in range(len(parts), 0, -1):
        candidate = "/".join(parts[:n])
        if candidate in rooms:
            return candidate
    return None


# Generator expressions whose first part is a condition, not a link item.
CONDITION_GENEX = {
    "NOT", "AND", "OR", "BOOL", "STREQUAL", "EQUAL", "VERSION_LESS", "VERSION_GREATER",
    "IN_LIST", "TARGET_PROPERTY", "CONFIG", "PLATFORM_ID", "CXX_COMPILER_ID",
    "C_COMPILER_ID", "COMPILE_LANGUAGE", "LINK_LANGUAGE", "TARGET_EXISTS", "TARGET_FILE",
    "TARGET_NAME_IF_EXISTS", "INSTALL_INTERFACE",
}
# Generator expressions that wrap link items after a feature word.
FEATURE_GENEX = {"LINK_GROUP", "LINK_LIBRARY"}


def genex_items(text):
    """Link items named in one entry of a link list, generator expressions
    opened: a conditional's value counts whatever the condition, a condition
    names nothing."""
    out = []

    def parse(s, i):
        # Parses from s[i] (just after '$<') to the matching '>'; returns
        # (body, next index).
        depth = 0
        start = i
        while i < len(s):
            if s.startswith("$<", i):
                depth += 1
                i += 2
                continue
            if s[i] == ">":
                if depth == 0:
                    return s[start:i], i + 1
                depth -= 1
            i += 1
        return s[start:], len(s)

    def walk(s):
        i = 0
        plain = []
        while i < len(s):
            if s.startswith("$<", i):
                body, i = parse(s, i + 2)
                head, colon, rest = partition_top(body, ":")
                if not colon or head in CONDITION_GENEX or head == "0":
                    continue  # a bare word, a condition, or a value never taken
                if head in FEATURE_GENEX:
                    rest = rest.partition(",")[2]
                for item in split_top(rest, ","):
                    walk(item)
            else:
                plain.append(s[i])
                i += 1
        word = "".join(plain).strip()
        if word:
            out.append(word)

    walk(text)
    return out


def split_top(s, sep):
    """Splits s at sep outside generator expressions."""
    parts, depth, cur = [], 0, []
    i = 0
    while i < len(s):
        if s.startswith("$<", i):
            depth += 1
            cur.append("$<")
            i += 2
            continue
        c = s[i]
        if c == ">" and depth:
            depth -= 1
        if c == sep and depth == 0:
            parts.append("".join(cur))
            cur = []
        else:
            cur.append(c)
        i += 1
    parts.append("".join(cur))
    return parts


def partition_top(s, sep):
    """Like str.partition, at the first sep outside generator expressions."""
    parts = split_top(s, sep)
    if len(parts) == 1:
        return s, "", ""
    return parts[0], sep, s[len(parts[0]) + 1:]


def split_list(value):
    return [v for v in split_top(value, ";") if v]


def read_graph(path, source_dir):
    """Targets with their folder and the targets they link."""
    targets = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 6:
                continue
            name, kind, directory, sources, links, ilinks = fields
            targets[name] = {
                "kind": kind,
                "dir": os.path.relpath(directory, source_dir),
                "sources": split_list(sources),
                "links": split_list(links) + split_list(ilinks),
            }
    for t in targets.values():
        deps = set()
        for entry in t["links"]:
            deps.update(item for item in genex_items(entry) if item in targets)
        # Object libraries linked as sources ($<TARGET_OBJECTS:x>).
        for src in t["sources"]:
            for m in re.finditer(r"\$<TARGET_OBJECTS:([^>]+)>", src):
                if m.group(1) in targets:
                    deps.add(m.group(1))
        t["deps"] = deps
    return targets


def target_folder(name, t, source_dir):
    """The folder a target lives in: the folder of its CMakeLists, or the one
    subfolder of it that holds all its sources (the HAL's layers share one
    CMakeLists.txt)."""
    folders = set()
    for src in t["sources"]:
        if src.startswith("$<"):
            continue
        path = src if os.path.isabs(src) else os.path.join(source_dir, t["dir"], src)
        rel = os.path.relpath(os.path.dirname(os.path.normpath(path)), source_dir)
        folders.add(rel)
    if len(folders) == 1:
        (only,) = folders
        if only == t["dir"] or only.startswith(t["dir"] + "/"):
            return only
    return t["dir"]


def check_links(targets, reach, source_dir):
    errors = []
    room = {}
    for name, t in targets.items():
        folder = target_folder(name, t, source_dir)
        r = room_of(folder, reach)
        if r is None:
            errors.append(f"target {name} ({folder}): its folder is in no room of the layers file")
        room[name] = r
    for name, t in sorted(targets.items()):
        for dep in sorted(t["deps"]):
            a, b = room[name], room[dep]
            if a is None or b is None:
                continue
            if b not in reach[a]:
                errors.append(f"link {name} ({a}) -> {dep} ({b}): {a} does not stand on {b}")
    # A cycle among targets, even inside one room, is a knot to untie.
    state = {}
    stack = []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for d in sorted(targets[n]["deps"]):
            if state.get(d) == 1:
                cycle = stack[stack.index(d):] + [d]
                errors.append("link cycle: " + " -> ".join(cycle))
            elif d not in state:
                visit(d)
        stack.pop()
        state[n] = 2

    sys.setrecursionlimit(10000)
    for n in sorted(targets):
        if n not in state:
            visit(n)
    return errors


INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def check_includes(commands_path, reach, source_dir):
    with open(commands_path, encoding="utf-8") as f:
        commands = json.load(f)
    source_dir = os.path.realpath(source_dir)
    errors = set()
    lines_of = {}

    def includes_of(path):
        if path not in lines_of:
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    lines_of[path] = [(m.group(1), m.group(2)) for m in INCLUDE_RE.finditer(f.read())]
            except OSError:
                lines_of[path] = []
        return lines_of[path]

    files = {}

    def is_file(path):
        if path not in files:
            files[path] = os.path.isfile(path)
        return files[path]

    build_dirs = {os.path.realpath(e["directory"]) for e in commands}

    def rel(path):
        # Project files only: the build tree's generated files have no room.
        if any(path.startswith(b + os.sep) for b in build_dirs):
            return None
        r = os.path.relpath(path, source_dir)
        return None if r.startswith("..") else r

    for entry in commands:
        args = entry.get("arguments") or shlex.split(entry["command"])
        directory = entry["directory"]
        quote_dirs, dirs, forced = [], [], []
        i = 0
        while i < len(args):
            a = args[i]
            for flag, bucket in (("-iquote", quote_dirs), ("-isystem", dirs), ("-I", dirs), ("-include", forced)):
                if a == flag and i + 1 < len(args):
                    bucket.append(args[i + 1])
                    i += 1
                    break
                if a.startswith(flag) and len(a) > len(flag) and flag != "-include":
                    bucket.append(a[len(flag):])
                    break
            i += 1
        dirs = [os.path.realpath(os.path.join(directory, d)) for d in dirs]
        quote_dirs = [os.path.realpath(os.path.join(directory, d)) for d in quote_dirs]
        start = os.path.realpath(os.path.join(directory, entry["file"]))
        seen = set()
        todo = [start] + [os.path.realpath(os.path.join(directory, p)) for p in forced]
        while todo:
            path = todo.pop()
            if path in seen:
                continue
            seen.add(path)
            here = rel(path)
            for kind, name in includes_of(path):
                search = ([os.path.dirname(path)] + quote_dirs if kind == '"' else []) + dirs
                found = None
                for d in search:
                    candidate = os.path.join(d, name)
                    if is_file(candidate):
                        found = os.path.realpath(candidate)
                        break
                if found is None:
                    continue
                target = rel(found)
                if target is None:
                    continue  # outside the tree (system headers) or generated
                todo.append(found)
                if here is None:
                    continue
                a, b = room_of(here, reach), room_of(target, reach)
                if a is None:
                    errors.add(f"file {here}: its folder is in no room of the layers file")
                elif b is None:
                    errors.add(f"file {target}: its folder is in no room of the layers file")
                elif b not in reach[a]:
                    errors.add(f"include {here} ({a}) -> {target} ({b}): {a} does not stand on {b}")
    return sorted(errors)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--source", required=True)
    p.add_argument("--layers", required=True)
    p.add_argument("--graph")
    p.add_argument("--compile-commands")
    a = p.parse_args()
    reach, errors = read_layers(a.layers)
    if a.graph:
        errors += check_links(read_graph(a.graph, a.source), reach, a.source)
    if a.compile_commands:
        errors += check_includes(a.compile_commands, reach, a.source)
    for e in errors:
        print(e)
    if errors:
        print(f"{len(errors)} arrow(s) against the layers of {a.layers}")
        return 1
    print("layers hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())

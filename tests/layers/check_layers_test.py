#!/usr/bin/env python3
"""The layer check on a small tree of its own: each case builds rooms, a link
graph as the configure step writes it and compile commands, and says whether
the check must pass and which arrow it must name."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.environ.get("FP_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                     "cmake", "check_layers.py")

LAYERS = """
low:
mid: low
high: mid
side: low
"""


def run(tree, targets, sources=None, layers=LAYERS):
    """targets: name -> (folder, links); sources: path -> text (compiled with
    every room's folder on the include path)."""
    with tempfile.TemporaryDirectory() as root:
        src = os.path.join(root, "src")
        build = os.path.join(root, "build")
        for folder in tree:
            os.makedirs(os.path.join(src, folder), exist_ok=True)
        os.makedirs(build)
        with open(os.path.join(src, "layers.txt"), "w") as f:
            f.write(layers)
        with open(os.path.join(build, "graph.tsv"), "w") as f:
            for name, (folder, links) in targets.items():
                f.write(f"{name}\tSTATIC_LIBRARY\t{os.path.join(src, folder)}\t\t{';'.join(links)}\t\n")
        commands = []
        for path, text in (sources or {}).items():
            full = os.path.join(src, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
            if path.endswith(".cpp"):
                flags = " ".join(f"-I{os.path.join(src, d)}" for d in tree)
                commands.append({"directory": build, "file": full,
                                 "command": f"g++ {flags} -o x.o -c {full}"})
        with open(os.path.join(build, "compile_commands.json"), "w") as f:
            json.dump(commands, f)
        p = subprocess.run([sys.executable, CHECK, "--source", src, "--layers", os.path.join(src, "layers.txt"),
                            "--graph", os.path.join(build, "graph.tsv"),
                            "--compile-commands", os.path.join(build, "compile_commands.json")],
                           capture_output=True, text=True)
        return p.returncode, p.stdout


TREE = ["low", "mid", "high", "side"]


class LinkCheck(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (what, targets, passes, named in the report)
            ("downwards, also past a floor", {"l": ("low", []), "m": ("mid", ["l"]), "h": ("high", ["m", "l"])},
             True, None),
            ("upwards", {"l": ("low", ["m"]), "m": ("mid", [])}, False, "link l (low) -> m (mid)"),
            ("between rooms of one floor", {"m": ("mid", ["s"]), "s": ("side", [])}, False, "link m (mid) -> s (side)"),
            ("a cycle inside one room", {"a": ("mid", ["b"]), "b": ("mid", ["a"])}, False, "link cycle"),
            ("a folder in no room", {"x": ("elsewhere", [])}, False, "target x (elsewhere)"),
            # A condition that names a target is no link to it; the value is.
            ("a condition names the target above",
             {"l": ("low", ["$<$<NOT:$<STREQUAL:$<TARGET_PROPERTY:NAME>,h>>:q>"]), "q": ("low", []), "h": ("high", [])},
             True, None),
            ("a link group's members", {"l": ("low", ["$<LINK_GROUP:RESCAN,q,h>"]), "q": ("low", []),
                                        "h": ("high", [])}, False, "link l (low) -> h (high)"),
        ]
        for what, targets, passes, named in cases:
            with self.subTest(what):
                rc, out = run(TREE + ["elsewhere"], targets)
                self.assertEqual(rc == 0, passes, out)
                if named:
                    self.assertIn(named, out)


class IncludeCheck(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("downwards", {"mid/m.cpp": '#include "l.h"\n', "low/l.h": ""}, True, None),
            ("upwards, reached through a header", {"low/l.cpp": '#include "l.h"\n', "low/l.h": '#include "h.h"\n',
                                                    "high/h.h": ""}, False, "include low/l.h (low) -> high/h.h (high)"),
            ("the including file's own folder first", {"mid/m.cpp": '#include "x.h"\n', "mid/x.h": "",
                                                       "high/x.h": ""}, True, None),
            ("a header that no path reaches is no arrow", {"low/l.cpp": '#include "nowhere.h"\n'}, True, None),
        ]
        for what, sources, passes, named in cases:
            with self.subTest(what):
                rc, out = run(TREE, {}, sources)
                self.assertEqual(rc == 0, passes, out)
                if named:
                    self.assertIn(named, out)

    def test_layers_file_names_rooms_before_use(self):
        rc, out = run(TREE, {}, layers="low: mid\nmid:\n")
        self.assertEqual(rc, 1)
        self.assertIn("low stands on mid, which is not listed above it", out)


if __name__ == "__main__":
    unittest.main()

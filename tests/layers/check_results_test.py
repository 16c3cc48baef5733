#!/usr/bin/env python3
"""The results check on drawn snippets: each case writes one file of the
product's code and an allowed list, and says whether the check must pass and
what it must name."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.environ.get("FP_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                     "cmake", "check_results.py")


def run(code, allowed="", path="ta/a.cpp"):
    with tempfile.TemporaryDirectory() as root:
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full))
        with open(full, "w") as f:
            f.write(code)
        with open(os.path.join(root, "allowed.txt"), "w") as f:
            f.write(allowed)
        p = subprocess.run([sys.executable, CHECK, "--source", root, "--allowed", os.path.join(root, "allowed.txt")],
                           capture_output=True, text=True)
        return p.returncode, p.stdout


COUNTER = "int count(const int* v) {\n  if (!v) return 0;\n  return 1;\n}\n"


class ResultsCheck(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (what, code, allowed, passes, named in the report)
            ("a status spelled as a number", "int f() {\n  return -2;\n}\n", "", False, "ta/a.cpp:2: return -2 in f"),
            ("in parentheses, in hex", "int f() { return (0x10); }\n", "", False, "return 0x10 in f"),
            ("a choice of two numbers", "int f(int* p) { return p ? 0 : 9; }\n", "", False, "return ?0:9 in f"),
            ("a boolean choice, a choice passed on", "int f(int* p) { return p ? 1 : 0; }\n"
             "int g(int w) { return h(w ? 0x20 : 0x10); }\n", "", True, None),
            ("a named status and success", "int f(int x) {\n  if (x) return FP_TA_NO_MEMORY;\n  return 0;\n}\n", "",
             True, None),
            ("numbers in comments and strings", '// return 2;\nconst char* s = "return 3;";\n', "", True, None),
            ("a count listed as no status", COUNTER, "ta/a.cpp: return 1 in count -- how many it holds\n", True,
             None),
            ("a function whose numbers are all no status", COUNTER, "ta/a.cpp: return * in count -- a count\n",
             True, None),
            ("the entry covers its own function only", COUNTER + "int g() { return 1; }\n",
             "ta/a.cpp: return 1 in count -- how many it holds\n", False, "return 1 in g"),
            ("a file's own status constant", "namespace {\nconstexpr int kNoMemory = 9;\n}\n", "", False,
             "ta/a.cpp:2: const kNoMemory"),
            ("a status define and a static one", "#define ERR_BUSY (-16)\nstatic const int32_t kBadArg = 2;\n", "",
             False, "const kBadArg"),
            ("a quantity whose name holds a status word", "constexpr int kMaxResultBytes = 9;\n", "", True, None),
            ("an entry that matches nothing", "int f() { return 0; }\n", "ta/a.cpp: const kFailed -- gone\n", False,
             "matches nothing"),
            ("an entry without a reason", "int f() { return 0; }\n", "ta/a.cpp: return 1\n", False,
             "allowed.txt:1: expected"),
        ]
        for what, code, allowed, passes, named in cases:
            with self.subTest(what):
                rc, out = run(code, allowed)
                self.assertEqual(rc == 0, passes, out)
                if named:
                    self.assertIn(named, out)

    def test_rooms(self):
        # The host layers are checked as the product's code is: an errno
        # spelled as a number fails in each room, its name passes; a room
        # outside the product (the tests) is not read.
        planted = "int f(int* p) {\n  if (!p) return -22;\n  return 0;\n}\n"
        named = "#include <cerrno>\nint f(int* p) {\n  if (!p) return -EINVAL;\n  return 0;\n}\n"
        cases = [
            # (path, fails with the planted literal)
            ("sim/board.cpp", True),
            ("platform/tee/fs.cpp", True),
            ("platform/sidecar/svc.c", True),
            ("harness/capture/fp_capture.cpp", True),
            ("ta/fp_ta.cpp", True),
            ("hal/base/x.cpp", True),
            ("algo/core/x.cpp", True),
            ("tests/sim/board_test.cpp", False),
        ]
        for path, fails in cases:
            with self.subTest(path):
                rc, out = run(planted, path=path)
                self.assertEqual(rc != 0, fails, out)
                if fails:
                    self.assertIn(f"{path}:2: return -22 in f", out)
                rc, out = run(named, path=path)
                self.assertEqual(rc, 0, out)


if __name__ == "__main__":
    unittest.main()

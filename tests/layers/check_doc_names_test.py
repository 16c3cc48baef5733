#!/usr/bin/env python3
"""The check of a code map's names and paths on a drawn tree: each case
writes a document over the same few sources and says whether the check must
pass and what it must name."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drawn_tree import check_path, run_check  # noqa: E402

CHECK = check_path("check_doc_names.py")

SOURCES = {
    "hal/operations/fpdaemon_impl.cpp": "// fp_old_name lives only in this comment\n"
                                       "int fpDameonImpl::open_hal() { return open(\"/dev/vorantis\"); }\n",
    "algo/formats_matchers/include/formats_matchers/iso.h": "void qmx_lc_moc_verify(void);\n",
    "ta/CMakeLists.txt": "add_library(trelk64 SHARED ta_image.cpp)  # writes trelk64.so\n",
    "ta/ta_image.cpp": "int tz_app_init(void);\n",
    "guide/other.md": "`fp_only_in_a_document`\n",
}


def run(doc):
    tree = dict(SOURCES)
    tree["docs/architecture.md"] = doc
    return run_check(CHECK, tree)


class DocNames(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (what, document, passes, named in the report)
            ("paths from the top, folders, globs and an include's prefix",
             "`hal/operations/fpdaemon_impl.cpp`, `hal/operations/`, `ta/`, `algo/formats_matchers/include/*.h`,\n"
             "headers as `formats_matchers/...`, and in the text hal/operations and [ta/CMakeLists.txt](x)\n",
             True, None),
            ("a folder that was renamed", "\n`hal/daemon/fpdaemon_impl.cpp`\n", False,
             "docs/architecture.md:2: `hal/daemon/fpdaemon_impl.cpp`: hal/daemon/fpdaemon_impl.cpp: no such file"),
            ("a folder that is only the end of one", "`operations/`\n", False, "operations/: no such file or folder"),
            ("a file given as a folder", "`ta/ta_image.cpp/`\n", False, "ta/ta_image.cpp/: no such file"),
            ("a renamed path in the text", "the facade (hal/daemon) and algo/foundation\n", False,
             "docs/architecture.md:1: hal/daemon: no such file or folder"),
            ("an include prefix no folder ends in", "`prim/...`\n", False, "prim/...: no such folder"),
            ("names, members, calls, prefixes and suffixes",
             "`fpDameonImpl::open_hal`, `tz_app_init(void)`, `qmx_lc_moc*`, `_init()`, `trelk64`, `-L ta`\n",
             True, None),
            ("a member renamed", "`fpDameonImpl::open_device`\n", False, "open_device: no such name in the sources"),
            ("a prefix nothing has", "`qmx_hd_*`\n", False, "qmx_hd_*: no such name"),
            ("a name only another document has", "`fp_only_in_a_document`\n", False, "fp_only_in_a_document"),
            ("a file named without its folder, and what the build writes",
             "`ta_image.cpp`, `fp*_impl.cpp`, `trelk64.so`, `/dev/vorantis`\n", True, None),
            ("a file that is nowhere", "`ta_loader.cpp`\n", False, "ta_loader.cpp: no such file"),
            ("a part of a longer file name is not the file", "`image.cpp`\n", False, "image.cpp: no such file"),
            ("a device path the sources do not open", "`/dev/vorantis0`\n", False,
             "/dev/vorantis0: no such text"),
            ("fences and link targets are not read", "```\nalgo/prim/x.cpp `gone_name`\n```\n[t](../algo/prim)\n",
             True, None),
        ]
        for what, doc, passes, named in cases:
            with self.subTest(what):
                code, out = run(doc)
                self.assertEqual(code == 0, passes, out)
                if named:
                    self.assertIn(named, out)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The documents' link check on drawn trees: each case writes a few files
and says whether the check must pass and what it must name. The anchors
expected are GitHub's, written out by hand (not by the check's own slug)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drawn_tree import check_path, run_check  # noqa: E402

CHECK = check_path("check_doc_links.py")

REFERENCE = ("# Accuracy\n\n## Where the figures stand (main 37ad314)\n\ntext\n\n"
             "## AUTHENTICATE's worst case\n\n## Targets\n\n## Targets\n\n"
             "    an indented command [not](a link)\n\n```\n## not a heading\n```\n")
DECISIONS = ("# Decisions\n\n## Dense ridge correlation (algo/families, part 'R')\n\n"
             "- **A poor touch takes only its first\n  finger to the deepest stage** (`f`): why.\n"
             "- **Work a search's result cannot depend on is left out.** More.\n")


def run(files):
    tree = {"docs/accuracy.md": REFERENCE, "docs/algorithm-decisions.md": DECISIONS}
    tree.update(files)
    return run_check(CHECK, tree)


class DocLinks(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (what, files, passes, named in the report)
            ("links to a file and to headings, a repeated one numbered",
             {"docs/a.md": "[r](accuracy.md) [w](accuracy.md#where-the-figures-stand-main-37ad314) "
                           "[x](accuracy.md#authenticates-worst-case) [t](accuracy.md#targets-1) [s](#a)\n\n# A\n"},
             True, None),
            ("a link from a log folder up, and a README's down",
             {"docs/log/r.md": "[ref](../accuracy.md#targets)\n", "README.md": "[log](docs/log/r.md)\n"},
             True, None),
            ("a link to a missing file", {"docs/a.md": "see [it](gone.md)\n"}, False, "docs/a.md:1: link to gone.md"),
            ("a link to a missing heading", {"docs/a.md": "\n[w](accuracy.md#where-the-figures-stand)\n"}, False,
             "docs/a.md:2: link to accuracy.md#where-the-figures-stand: no such heading"),
            ("a heading inside a fence is none", {"docs/a.md": "[n](accuracy.md#not-a-heading)\n"}, False,
             "no such heading"),
            ("outside links, code spans and fences are not checked",
             {"docs/a.md": "[w](https://example.org/x.md) `[c](gone.md)`\n```\n[f](gone.md)\n```\n"}, True, None),
            ("citations of a heading and of a bold entry, across comment lines",
             {"algo/a.cpp": "// (docs/accuracy.md, \"AUTHENTICATE's worst\n// case\") and docs/accuracy.md's\n"
                            "// \"Targets\"; docs/algorithm-decisions.md, \"A poor touch takes only its\n"
                            "// first finger\", \"Work a search's result cannot depend on is left out\"\n",
              "tools/t.py": "# docs/algorithm-decisions.md, \"Dense ridge correlation\"\n"},
             True, None),
            ("a citation of a section that moved away",
             {"algo/a.cpp": "// x\n// (docs/accuracy.md, \"The tail map follows\n// a falling excess\")\n"}, False,
             "algo/a.cpp:2: cites docs/accuracy.md, \"The tail map follows a falling excess\""),
            ("a citation of a missing document", {"tools/b.py": "# see docs/log/gone.md\n"}, False,
             "tools/b.py:1: cites docs/log/gone.md: no such file"),
            ("a quoted text that is no citation", {"algo/a.cpp": "// docs/accuracy.md says \"anything\"\n"}, True,
             None),
        ]
        for what, files, passes, named in cases:
            with self.subTest(what):
                code, out = run(files)
                self.assertEqual(code == 0, passes, out)
                if named:
                    self.assertIn(named, out)


if __name__ == "__main__":
    unittest.main()

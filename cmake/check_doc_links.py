#!/usr/bin/env python3
"""The documents' links and citations resolve.

Two kinds of reference are checked over the source tree:

- Markdown links. Every relative link `[text](target)` in a Markdown file
  (README.md and every .md under docs/ and tools/) names a file that
  exists; a `#anchor` names a heading of the target (GitHub's anchors:
  lower case, punctuation but '-' and '_' dropped, spaces as '-', a repeated
  heading numbered -1, -2, ...).
- Citations in any text of the tree (documents, code comments, tool
  help): a path under docs/ or tools/ ending in .md (or README.md) exists,
  and a section it is cited with, as `PATH.md, "Title"` or
  `PATH.md's "Title"`, is the start of one of that file's headings or of one
  of its bold entries (`**Title.**`), line breaks and comment markers inside
  the quotes read as one space.

Prints each reference that does not resolve, with its file and line, and
exits 1 if there is any.

Usage: check_doc_links.py --source DIR"""
import argparse
import os
import re
import sys

SKIP_DIRS = {".git", "node_modules", "__pycache__"}
# The check and its test name drawn files that the tree does not hold.
SELF = {os.path.join("cmake", "check_doc_links.py"), os.path.join("tests", "layers", "check_doc_links_test.py")}
TEXT_SUFFIXES = {".md", ".txt", ".cpp", ".cc", ".c", ".h", ".hpp", ".inc", ".py", ".sh", ".cmake", ".json"}
LINK = re.compile(r"\[([^\]\n]*(?:\n[^\]\n]*)?)\]\(([^()\s]+)\)")
CITATION = re.compile(r"(?<![\w./-])((?:[\w.-]+/)*[\w.-]+\.md)((?:'s)?,?[ \t]*(?:\n[ \t]*(?://+|#+|\*)?[ \t]*)?)(\"[^\"]*\")?")
COMMENT_BREAK = re.compile(r"\s*\n[ \t]*(?://+|#+|\*)?[ \t]*")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")
BOLD = re.compile(r"\*\*([^*]+)\*\*")


def norm(text):
    """Whitespace, and comment markers at line starts, as one space."""
    return re.sub(r"\s+", " ", COMMENT_BREAK.sub(" ", text)).strip()


def slug(title):
    text = re.sub(r"[^\w\- ]", "", title.strip().lower())
    return text.replace(" ", "-")


def without_code(text):
    """The text with fenced blocks and inline code blanked (line breaks
    kept, so that line numbers still count)."""
    out, fenced = [], False
    for line in text.split("\n"):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            out.append("")
        elif fenced:
            out.append("")
        else:
            out.append(re.sub(r"`[^`\n]*`", "``", line))
    return "\n".join(out)


def headings(text):
    """The headings of a Markdown text, outside code, in order."""
    found, fenced = [], False
    for line in text.split("\n"):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        match = not fenced and line.startswith("#") and HEADING.match(line)
        if match:
            found.append(match.group(1))
    return found


def anchors(text):
    seen, result = {}, set()
    for title in headings(text):
        base = slug(title)
        count = seen.get(base, 0)
        seen[base] = count + 1
        result.add(base if count == 0 else f"{base}-{count}")
    return result


def entries(text):
    """What a section may be cited by: headings and bold entries, normalised."""
    titles = [norm(h) for h in headings(text)]
    titles += [norm(m.group(1)).rstrip(".:") for m in BOLD.finditer(text)]
    return titles


def cites(title, titles):
    return any(t == title or t.startswith(title) for t in titles)


class Tree:
    def __init__(self, root):
        self.root = root
        self.cache = {}
        self.derived = {}

    def anchors(self, path):
        return self._derived(path, anchors)

    def entries(self, path):
        return self._derived(path, entries)

    def _derived(self, path, make):
        key = (path, make.__name__)
        if key not in self.derived:
            self.derived[key] = make(self.read(path) or "")
        return self.derived[key]

    def read(self, path):
        if path not in self.cache:
            try:
                with open(path, encoding="utf-8") as f:
                    self.cache[path] = f.read()
            except (OSError, UnicodeDecodeError):
                self.cache[path] = None
        return self.cache[path]

    def files(self):
        for folder, dirs, names in os.walk(self.root):
            dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
            for name in sorted(names):
                yield os.path.join(folder, name)


def check_links(tree, path, text, problems):
    body = without_code(text)
    for match in LINK.finditer(body):
        target = match.group(2)
        if re.match(r"^[a-z][a-z0-9+.-]*:", target) or target.startswith("//"):
            continue
        line = body.count("\n", 0, match.start()) + 1
        file_part, _, anchor = target.partition("#")
        dest = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
        where = f"{os.path.relpath(path, tree.root)}:{line}"
        if not os.path.exists(dest):
            problems.append(f"{where}: link to {target}: no such file")
            continue
        if anchor and dest.endswith(".md"):
            if anchor not in tree.anchors(dest):
                problems.append(f"{where}: link to {target}: no such heading in {os.path.relpath(dest, tree.root)}")


def check_citations(tree, path, text, problems):
    for match in CITATION.finditer(text):
        cited, between, quoted = match.groups()
        if not cited.startswith(("docs/", "tools/")) and cited != "README.md":
            continue
        line = text.count("\n", 0, match.start()) + 1
        where = f"{os.path.relpath(path, tree.root)}:{line}"
        dest = os.path.join(tree.root, cited)
        if not os.path.exists(dest):
            problems.append(f"{where}: cites {cited}: no such file")
            continue
        if not quoted or not between.startswith((",", "'s")):
            continue
        title = norm(quoted[1:-1])
        if title and not cites(title, tree.entries(dest)):
            problems.append(f"{where}: cites {cited}, \"{title}\": no such heading or entry there")


def is_document(tree, path):
    rel = os.path.relpath(path, tree.root)
    return path.endswith(".md") and (rel == "README.md" or rel.startswith(("docs" + os.sep, "tools" + os.sep)))


def check(root):
    tree = Tree(root)
    problems = []
    for path in tree.files():
        if os.path.splitext(path)[1] not in TEXT_SUFFIXES or os.path.relpath(path, root) in SELF:
            continue
        text = tree.read(path)
        if text is None or ".md" not in text:
            continue
        if is_document(tree, path):
            check_links(tree, path, text, problems)
        check_citations(tree, path, text, problems)
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    problems = check(os.path.abspath(args.source))
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} reference(s) do not resolve")
        return 1
    print("every link and citation resolves")
    return 0


if __name__ == "__main__":
    sys.exit(main())

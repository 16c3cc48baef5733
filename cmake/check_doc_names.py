#!/usr/bin/env python3
"""The names and paths a map of the code cites exist in the tree.

A document that walks a reader through the code (docs/architecture.md by
default) goes stale when a file, folder, function or type it names is
renamed. Checked, outside fenced blocks and link targets:

- every path: a word with a slash, in code quotes or in the text (the
  latter only when its first folder is one of the tree's), exists in the
  tree from its top (a trailing `/`: a folder); `*` matches as in a shell;
  a prefix that ends in `...` (an include's `formats_matchers/...`) is the
  end of a folder's path; an absolute path (`/dev/...`) is a text of the
  system and must occur in the sources;
- every file name in code quotes (a word with a known extension and no
  slash) is the name of a file in the tree, or occurs in the sources (an
  image or a report the build or a tool writes);
- every other name in code quotes: each word of it (a C or C++ name of
  three characters or more) occurs as a whole word in the sources; a word
  ending in `*` is a prefix of one, a word starting with `_` the end of one.

The sources are the tree's text files other than Markdown documents, so
that a document cannot vouch for itself.

Prints each name or path that does not resolve, with its document and line,
and exits 1 if there is any.

Usage: check_doc_names.py --source DIR [--doc PATH ...]"""
import argparse
import fnmatch
import os
import re
import sys

SKIP_DIRS = {".git", "node_modules", "__pycache__"}
# The check and its test name drawn files and names that the tree does not hold.
SELF = {"cmake/check_doc_names.py", "tests/layers/check_doc_names_test.py"}
FILE_EXTENSIONS = {"c", "cc", "cpp", "h", "hpp", "inc", "py", "sh", "md", "txt", "map", "so", "csv", "json",
                   "cmake", "java", "aidl", "hal", "xml", "bmp", "bin", "tsv"}
SOURCE_SKIP_EXTENSIONS = {".md", ".png", ".jpg", ".bmp", ".bin", ".gz", ".zip", ".pdf"}
WORD = re.compile(r"[A-Za-z_]\w*")
CODE = re.compile(r"`([^`\n]+)`")
PLAIN_PATH = re.compile(r"(?<![\w/.@`-])([A-Za-z_][\w.-]*(?:/[\w.*-]+)+/?|[A-Za-z_][\w.-]*/)(?![\w`(])")


class Tree:
    def __init__(self, root):
        self.root = root
        self.paths = []       # every file and folder, relative, '/'-separated
        self.folders = set()
        self.words = set()
        texts = []
        for folder, dirs, names in os.walk(root):
            dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
            rel = os.path.relpath(folder, root).replace(os.sep, "/")
            if rel != ".":
                self.paths.append(rel)
                self.folders.add(rel)
            for name in sorted(names):
                path = name if rel == "." else f"{rel}/{name}"
                self.paths.append(path)
                if os.path.splitext(name)[1].lower() in SOURCE_SKIP_EXTENSIONS or path in SELF:
                    continue
                try:
                    with open(os.path.join(root, path), encoding="utf-8") as f:
                        text = f.read()
                except (OSError, UnicodeDecodeError):
                    continue
                texts.append(text)
        self.text = "\n".join(texts)
        self.words = set(WORD.findall(self.text))
        self.basenames = {p.rsplit("/", 1)[-1] for p in self.paths}
        self.tops = {p for p in self.paths if "/" not in p}

    def has_path(self, path, ending=False):
        """Whether a file or folder (a folder only, given with a trailing
        slash) is the path from the top, or with `ending` the end of a
        folder's path."""
        among = self.folders if path.endswith("/") or ending else self.paths
        pattern = path.rstrip("/")
        if ending:
            pattern = "*/" + pattern
        return any(fnmatch.fnmatchcase(p, pattern) or p == pattern for p in among)

    def has_text(self, text):
        return re.search(r"(?<![\w.-])" + re.escape(text) + r"(?!\w)", self.text) is not None

    def has_file(self, name):
        if any(c in name for c in "*?["):
            return any(fnmatch.fnmatchcase(b, name) for b in self.basenames)
        return name in self.basenames or self.has_text(name)

    def has_word(self, word):
        if word.endswith("*"):
            stem = word[:-1]
            return any(w.startswith(stem) for w in self.words) or self.has_file(word)
        if word.startswith("_"):
            return any(w.endswith(word) for w in self.words)
        return word in self.words


def blank_fences_and_targets(text):
    """The text with fenced blocks blanked and link targets `](...)` emptied
    (line breaks kept)."""
    out, fenced = [], False
    for line in text.split("\n"):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            out.append("")
        else:
            out.append("" if fenced else re.sub(r"\]\([^()\s]*\)", "]()", line))
    return "\n".join(out)


def is_file_name(token):
    match = re.fullmatch(r"[\w*.@+-]+\.([A-Za-z]\w*)", token)
    return bool(match) and match.group(1).lower() in FILE_EXTENSIONS


def check_path(tree, token):
    """None when the path resolves, else why it does not."""
    if token.startswith("/"):
        return None if tree.has_text(token) else "no such text in the sources"
    if token.endswith("..."):
        return None if tree.has_path(token[:-3], ending=True) else "no such folder"
    return None if tree.has_path(token) else "no such file or folder"


def check_code(tree, span):
    """The problems of one code span."""
    problems = []
    for token in span.split():
        token = token.strip(",;:()")
        if not token or token == "...":
            continue
        if "/" in token and re.fullmatch(r"[\w.*@+/-]+(?:\.\.\.)?", token):
            why = check_path(tree, token)
            if why:
                problems.append(f"{token}: {why}")
        elif is_file_name(token):
            if not tree.has_file(token):
                problems.append(f"{token}: no such file in the tree nor text in the sources")
        else:
            for match in re.finditer(r"[A-Za-z_]\w*\*?", token):
                word = match.group(0)
                if len(word.rstrip("*")) < 3:
                    continue
                if not tree.has_word(word):
                    problems.append(f"{word}: no such name in the sources")
    return problems


def check_document(tree, path):
    rel = os.path.relpath(path, tree.root)
    with open(path, encoding="utf-8") as f:
        text = blank_fences_and_targets(f.read())
    problems = []
    for number, line in enumerate(text.split("\n"), 1):
        for span in CODE.findall(line):
            problems += [f"{rel}:{number}: `{span}`: {p}" for p in check_code(tree, span)]
        for match in PLAIN_PATH.finditer(CODE.sub("``", line)):
            token = match.group(1).rstrip(".")
            if token.split("/")[0] not in tree.tops:
                continue
            why = check_path(tree, token)
            if why:
                problems.append(f"{rel}:{number}: {token}: {why}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--doc", nargs="+", default=[os.path.join("docs", "architecture.md")])
    args = parser.parse_args()
    root = os.path.abspath(args.source)
    tree = Tree(root)
    problems = []
    for doc in args.doc:
        problems += check_document(tree, os.path.join(root, doc))
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} name(s) or path(s) do not resolve")
        return 1
    print("every name and path cited resolves")
    return 0


if __name__ == "__main__":
    sys.exit(main())

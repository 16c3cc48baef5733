#!/usr/bin/env python3
"""Checks that results have names in the product's code (ta/, hal/, algo/) and
in the host layers it runs on (sim/, platform/, harness/).

Each layer names its result values once, in its one header; everything else
spells them by name. Two things break that and are reported:

  return    a literal non-zero `return N;` or `return -N;`, or a choice of
            two numbers other than 0 and 1 (`return done ? 0 : 9;`, listed
            as `?0:9`): a status spelled as a bare number;
  constant  a file's own integer constant whose name says it is a status
            (`constexpr int kNoMemory = 9;`, `static const int32_t kErrBusy
            = -16;`, `#define BAD_ARG 2`): a second name for a value the
            layer's header already names.

A function whose number is no status (a count, a size, an index, a boolean
spelled 1, a computed value) is listed in the allowed file, one entry a line:

    path: return EXPR [in FUNCTION] -- why it is no status
    path: return * in FUNCTION -- why none of its numbers is a status
    path: const NAME -- why it is no status

matched by file and returned expression (and the enclosing function where
given) or by the constant's name, not by line, so that edits elsewhere in
the file leave the entry valid. An entry that matches nothing is reported
too, so that the list shrinks with the code.

Usage: check_results.py --source DIR --allowed FILE [--rooms ta hal algo sim platform harness]
Exit 0 when nothing is found; otherwise one line per finding and exit 1.
"""
import argparse
import os
import re
import sys

EXTENSIONS = (".c", ".cc", ".cpp", ".h", ".hpp")

# Words that make a constant's name a status; a name holding one of the
# size words is a quantity instead (kMaxResultBytes, kErrorLogLength).
STATUS_WORDS = {
    "err", "error", "errors", "fail", "failed", "failure", "bad", "invalid", "inval", "nomem", "oom",
    "cancel", "canceled", "cancelled", "busy", "timeout", "timedout", "status", "result", "rc", "ret",
    "denied", "refused", "unsupported", "notfound", "ok", "success", "again", "abort", "aborted", "corrupt",
    "stopped", "expired", "locked", "malformed", "unreadable",
}
STATUS_PAIRS = {("no", "memory"), ("out", "of"), ("not", "found"), ("no", "mem"), ("timed", "out")}
QUANTITY_WORDS = {"size", "sizes", "count", "len", "length", "bytes", "max", "min", "limit", "index", "offset",
                  "bits", "shift", "width", "height", "capacity", "ms", "us", "seconds", "retries", "tries", "rows",
                  "reg", "register", "addr", "address"}

INT_LITERAL = r"(?:0[xX][0-9a-fA-F]+|[0-9]+)[uUlL]*"
LITERAL = r"\(?\s*-?\s*" + INT_LITERAL + r"\s*\)?"
RETURN_RE = re.compile(r"\breturn\s*(" + LITERAL + r")\s*;")
# A choice between two numbers (`return done ? 0 : 9;`); one of 0 and 1 is a
# boolean and passes.
CHOICE_RE = re.compile(r"\breturn\b([^;{}?]*)\?\s*(" + LITERAL + r")\s*:\s*(" + LITERAL + r")\s*;")
INT_TYPES = (r"(?:(?:unsigned|signed)\s+)?(?:int|long|short|char|int8_t|int16_t|int32_t|int64_t|uint8_t|"
             r"uint16_t|uint32_t|uint64_t|auto)")
CONST_RE = re.compile(r"(?:\b(?:static|inline)\s+)*\b(?:constexpr|const)\s+(?:static\s+)?" + INT_TYPES +
                      r"\s+(k[A-Z]\w*|[A-Z][A-Z0-9_]+)\s*(?:=|\{)")
DEFINE_RE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+([A-Za-z_]\w*)[ \t]+\(?[ \t]*-?[ \t]*" + INT_LITERAL +
                       r"[ \t]*\)?[ \t]*$", re.M)
FUNCTION_HEAD_RE = re.compile(r"(~?\w+)\s*\([^;{}]*\)\s*(?:const\s*)?(?:noexcept\s*)?(?:->\s*[\w:<>*& ]+)?"
                              r"(?::[^;{}]*)?$")
NOT_FUNCTIONS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "defined"}


def words_of(name):
    """The words of an identifier: kNoMemory -> no, memory; FP_ERR_BUSY -> fp, err, busy."""
    if name.startswith("k") and name[1:2].isupper():
        name = name[1:]
    spaced = re.sub(r"([a-z0-9])([A-Z])", r"\1 \2", name)
    return [w.lower() for w in re.split(r"[_\s]+", spaced) if w]


def is_status_name(name):
    words = words_of(name)
    if any(w in QUANTITY_WORDS for w in words):
        return False
    return any(w in STATUS_WORDS for w in words) or any(p in STATUS_PAIRS for p in zip(words, words[1:]))


def blank_comments_and_strings(text, keep_preprocessor=True):
    """The text with comments, strings and character literals blanked
    (newlines kept), so that positions and line numbers stay."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # a digit separator (1'000)
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def function_at(text):
    """For each offset where a brace opens a function body, the function's
    name; returns a list of (open, close, name)."""
    spans = []
    stack = []
    last_stop = 0
    for i, c in enumerate(text):
        if c == "{":
            head = " ".join(text[last_stop:i].split())
            m = FUNCTION_HEAD_RE.search(head)
            name = m.group(1) if m and m.group(1) not in NOT_FUNCTIONS else None
            stack.append((i, name))
            last_stop = i + 1
        elif c == "}":
            if stack:
                start, name = stack.pop()
                if name:
                    spans.append((start, i, name))
            last_stop = i + 1
        elif c == ";":
            last_stop = i + 1
    return spans


def enclosing(spans, offset):
    best = None
    for start, end, name in spans:
        if start < offset < end and (best is None or start > best[0]):
            best = (start, end, name)
    return best[2] if best else None


def literal_value(expr):
    digits = re.sub(r"[()\s\-uUlL]", "", expr)
    value = int(digits, 16) if digits.lower().startswith("0x") else int(digits)
    return -value if "-" in expr else value


def findings_of(path, rel):
    """(line, kind, what, function) for one file."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = blank_comments_and_strings(f.read())
    out = []
    spans = None
    for m in RETURN_RE.finditer(text):
        if literal_value(m.group(1)) == 0:
            continue
        if spans is None:
            spans = function_at(text)
        expr = re.sub(r"\s+", "", m.group(1))
        if expr.startswith("(") and expr.endswith(")"):
            expr = expr[1:-1]
        out.append((text.count("\n", 0, m.start()) + 1, "return", expr, enclosing(spans, m.start())))
    for m in CHOICE_RE.finditer(text):
        condition = m.group(1)
        if condition.count("(") != condition.count(")"):
            continue  # the choice is an argument of a call, not the result
        values = (literal_value(m.group(2)), literal_value(m.group(3)))
        if set(values) <= {0, 1}:
            continue
        if spans is None:
            spans = function_at(text)
        expr = "?" + ":".join(re.sub(r"[\s()]", "", g) for g in m.groups()[1:])
        out.append((text.count("\n", 0, m.start()) + 1, "return", expr, enclosing(spans, m.start())))
    for m in list(CONST_RE.finditer(text)) + list(DEFINE_RE.finditer(text)):
        if is_status_name(m.group(1)):
            out.append((text.count("\n", 0, m.start(1)) + 1, "const", m.group(1), None))
    return out


ENTRY_RE = re.compile(r"^(?P<path>[^:\s]+):\s*(?P<kind>return|const)\s+(?P<what>\S+)"
                      r"(?:\s+in\s+(?P<function>[\w:~]+))?\s+--\s+(?P<reason>\S.*)$")


def read_allowed(path):
    entries, errors = [], []
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            m = ENTRY_RE.match(line)
            if m and m.group("what") == "*" and not m.group("function"):
                errors.append(f"{path}:{number}: 'return *' needs the function it covers ('in FUNCTION')")
                continue
            if not m:
                errors.append(f"{path}:{number}: expected 'path: return EXPR [in FUNCTION] -- reason', "
                              f"'path: return * in FUNCTION -- reason' or 'path: const NAME -- reason'")
                continue
            entries.append(dict(m.groupdict(), number=number, used=False))
    return entries, errors


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--source", required=True)
    p.add_argument("--allowed", required=True)
    p.add_argument("--rooms", nargs="+", default=["ta", "hal", "algo", "sim", "platform", "harness"])
    a = p.parse_args()
    entries, errors = read_allowed(a.allowed)
    findings = 0
    for room in a.rooms:
        for directory, dirs, files in os.walk(os.path.join(a.source, room)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(EXTENSIONS):
                    continue
                path = os.path.join(directory, name)
                rel = os.path.relpath(path, a.source)
                for line, kind, what, function in findings_of(path, rel):
                    allowed = False
                    for e in entries:
                        if (e["path"] == rel and e["kind"] == kind and e["what"] in (what, "*")
                                and e["function"] in (None, function)):
                            e["used"] = allowed = True
                    if allowed:
                        continue
                    findings += 1
                    where = f" in {function}" if function else ""
                    if kind == "return":
                        errors.append(f"{rel}:{line}: return {what}{where}: a status spelled as a number; "
                                      f"use the layer's name for it (or list it in {a.allowed} if it is no status)")
                    else:
                        errors.append(f"{rel}:{line}: const {what}: a file's own name for a status; "
                                      f"use the layer's header (or list it in {a.allowed} if it is no status)")
    for e in entries:
        if not e["used"]:
            where = f" in {e['function']}" if e["function"] else ""
            errors.append(f"{a.allowed}:{e['number']}: {e['path']}: {e['kind']} {e['what']}{where} "
                          f"matches nothing any more; remove the entry")
    for e in errors:
        print(e)
    if errors:
        print(f"{findings} unnamed result(s), {len(errors) - findings} other problem(s)")
        return 1
    print("results have names")
    return 0


if __name__ == "__main__":
    sys.exit(main())

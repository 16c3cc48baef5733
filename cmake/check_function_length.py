#!/usr/bin/env python3
"""No function of the product's code runs over a page and a half.

Every function defined in the product's rooms (include/, algo/, ta/, hal/,
platform/, sim/, vendor_hidl/, harness/ by default) is measured from the first line of
its declaration (a template line included) to its closing brace, both
counted; one longer than --max lines (150) is reported. Tests, tools and
generated tables (a file whose first lines say "Generated" and "do not edit")
are not product code and are left out.

The sources are read without a compiler: comments, string and character
literals and preprocessor lines are blanked, then braces are matched. A
brace opened at file, namespace, `extern "C"` or class scope is a function's
body when the text before it holds a parenthesis at its own level, no `=`
there (an initializer), and does not name a class, union or enum; lambdas and
nested blocks count towards the function they stand in. Braces that do not
balance in a file (as a conditional compilation of two bodies would make)
are reported too, since the file could not be measured.

Usage: check_function_length.py --source DIR [--max N] [--rooms ROOM ...]
Prints one line per long function (path:line: name: N lines) and exits 1 if
there is any; exits 0 otherwise."""
import argparse
import os
import re
import sys

ROOMS = ["include", "algo", "ta", "hal", "platform", "sim", "vendor_hidl", "harness"]
EXTENSIONS = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
SKIP_DIRS = {"tests", "test", "fuzz", ".git", "__pycache__"}
IDENT = re.compile(r"[A-Za-z_]\w*")
# Words that may stand between a function's parameter list and its body.
BODY_WORDS = {"const", "noexcept", "override", "final", "mutable", "volatile", "try"}


def generated(text):
    head = "\n".join(text.split("\n")[:5]).lower()
    return "generated" in head and "do not edit" in head


def blank(text):
    """The text with comments, literals' contents and preprocessor lines
    replaced by spaces (quotes and line breaks kept)."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if line_start and c == "#":
            # A directive, with its continuation lines.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append(" \n")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            continue
        line_start = False
        if c == "\n":
            out.append(c)
            line_start = True
            i += 1
        elif text.startswith("//", i):
            while i < n and text[i] != "\n":
                out.append(" ")
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c == '"' and re.search(r"(?:\b|^)(?:u8|u|U|L)?R$", text[max(0, i - 3):i]):
            match = re.match(r'"([^()\\\s]{0,16})\(', text[i:])
            close = ")" + (match.group(1) if match else "") + '"'
            end = text.find(close, i + 1)
            end = n if end < 0 else end + len(close)
            out.append('"' + re.sub(r"[^\n]", " ", text[i + 1:end - 1]) + '"')
            i = end
        elif c == "'" and re.search(r"(?<![\w.])[0-9][\w']*$", text[max(0, i - 80):i]):
            out.append(c)  # a digit separator (1'000'000)
            i += 1
        elif c in "\"'":
            # A string or a character literal (u8'x' and L"x" alike).
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            end = min(j + 1, n)
            out.append(c + " " * max(0, end - i - 2) + (c if end - i >= 2 else ""))
            i = end
        else:
            out.append(c)
            i += 1
    return "".join(out)


def balanced(text, j, opening, closing):
    """The index past the bracket that closes the one opened before j."""
    depth = 1
    while j < len(text) and depth:
        depth += {opening: 1, closing: -1}.get(text[j], 0)
        j += 1
    return j


def strip_templates(header):
    """The header with `template <...>` clauses (angles balanced) and
    attributes (`[[...]]`, `alignas(...)`, `__attribute__((...))`) removed."""
    while True:
        match = re.search(r"\b(?:alignas|__attribute__|__declspec)\s*\(|\[\[", header)
        if not match:
            break
        opening, closing = ("[", "]") if match.group(0) == "[[" else ("(", ")")
        header = header[:match.start()] + " " + header[balanced(header, match.end(), opening, closing):]
    while True:
        match = re.search(r"\btemplate\s*<", header)
        if not match:
            return header
        header = header[:match.start()] + " " + header[balanced(header, match.end(), "<", ">"):]


def top_level(header):
    """The header with everything inside parentheses and brackets removed,
    and operator names (operator=, operator()) made plain words."""
    header = re.sub(r"\boperator\s*(?:\(\s*\)|\[\s*\]|[^\s(\w]+|\w+)", "operator", header)
    out, depth = [], 0
    for c in header:
        if c in "([{":
            if depth == 0:
                out.append(c)
            depth += 1
        elif c in ")]}":
            depth = max(0, depth - 1)
            if depth == 0:
                out.append(c)
        elif depth == 0:
            out.append(c)
    return "".join(out)


def kind(header):
    """What a brace after this declaration text opens: "container" (a
    namespace, `extern "C"`, a class), "function" (its body) or "other"."""
    flat = top_level(strip_templates(header)).strip()
    if re.match(r"^(?:inline\s+)?namespace\b", flat) or re.match(r'^extern\s*"\s*"$', flat):
        return "container"
    if "(" in flat and "=" not in flat.replace("==", "  "):
        if flat.endswith((")", "]", "}")) or "->" in flat or re.search(r"\brequires\b", flat):
            return "function"
        last = IDENT.findall(flat[-40:])
        if last and last[-1] in BODY_WORDS:
            return "function"
    if re.search(r"\b(?:class|struct|union)\b", flat) and not re.search(r"\benum\b|=", flat):
        return "container"
    return "other"


def name_of(header):
    flat = top_level(strip_templates(header))
    before = flat.split("(")[0]
    names = re.findall(r"[~\w:]+", before)
    return names[-1] if names else "?"


def init_brace(source, i, header):
    """Whether the brace at i opens a member initializer of a constructor
    (`: a_{x}, b_{y} {`), which belongs to the header, not the body."""
    flat = top_level(strip_templates(header))
    if not re.search(r"\)\s*(?:noexcept\s*)?:(?!:)", flat):
        return False
    j = i - 1
    while j >= 0 and source[j] in " \t\n":
        j -= 1
    return j >= 0 and (source[j].isalnum() or source[j] in "_>")


def matching(source, i):
    depth = 0
    for j in range(i, len(source)):
        if source[j] == "{":
            depth += 1
        elif source[j] == "}":
            depth -= 1
            if depth == 0:
                return j
    return -1


def functions(text):
    """(name, first line, length in lines) of every function defined at
    file, namespace or class scope; raises ValueError when braces do not
    balance."""
    source = blank(text)
    found = []
    line_of = lambda pos: source.count("\n", 0, pos) + 1  # noqa: E731

    def scan(begin, end):
        start = begin  # where the current declaration's text begins
        i = begin
        while i < end:
            c = source[i]
            if c == ";":
                start = i + 1
            elif c == "}":
                raise ValueError(f"line {line_of(i)}: a closing brace with none open")
            elif c == "{":
                header = source[start:i]
                if init_brace(source, i, header):
                    close = matching(source, i)
                    if close < 0:
                        raise ValueError(f"line {line_of(i)}: a brace that never closes")
                    i = close + 1
                    continue
                close = matching(source, i)
                if close < 0:
                    raise ValueError(f"line {line_of(i)}: a brace that never closes")
                what = kind(header)
                if what == "container":
                    scan(i + 1, close)
                elif what == "function":
                    first = start + (len(header) - len(header.lstrip()))
                    found.append((name_of(header), line_of(first), line_of(close) - line_of(first) + 1))
                start = close + 1
                i = close + 1
                continue
            elif c == ":" and source[i + 1:i + 2] != ":" and re.search(
                    r"(?:^|[;{}\s])(?:public|private|protected)\s*$", source[start:i]):
                start = i + 1
            i += 1

    scan(0, len(source))
    return found


def sources(root, rooms):
    for room in rooms:
        for folder, dirs, names in os.walk(os.path.join(root, room)):
            dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
            for name in sorted(names):
                if name.endswith(EXTENSIONS):
                    yield os.path.join(folder, name)


def check(root, rooms, most):
    problems = []
    for path in sources(root, rooms):
        rel = os.path.relpath(path, root)
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        if generated(text):
            continue
        try:
            for name, line, length in functions(text):
                if length > most:
                    problems.append(f"{rel}:{line}: {name}: {length} lines (at most {most})")
        except ValueError as e:
            problems.append(f"{rel}: cannot be measured: {e}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--max", type=int, default=150)
    parser.add_argument("--rooms", nargs="+", default=ROOMS)
    args = parser.parse_args()
    problems = check(os.path.abspath(args.source), args.rooms, args.max)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} function(s) over {args.max} lines or file(s) not measured")
        return 1
    print(f"no function over {args.max} lines")
    return 0


if __name__ == "__main__":
    sys.exit(main())

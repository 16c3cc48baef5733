"""The command-line and output convention of the Python tools under tools/,
the same as the C++ tools' (tools/common/fp_tool_args.h), in one place:

  - `--help` (or `-h`) prints the usage to stdout, every option with what it
    takes, and every output file with its columns or keys, and exits 0;
  - a usage error names the option, the value and what is allowed, points to
    --help and exits 2 (EXIT_USAGE). Usage errors are: an unknown option, a
    missing value or required option, a value out of range, an option given
    twice that takes one value (a repeated one says so in its help), a value
    that looks like an option (`--label --out X`), options that contradict
    each other, and an unknown chip (the chips allowed are listed). A chip is
    a number, read as the C++ tools read it: 0x415 is chip 0x0415, and every
    output spells it 0x0415;
  - a file the tool is told to read that is missing, cannot be read or does
    not parse stops it with exit 1 (EXIT_INPUT), naming the file and the
    fault: no traceback and no default taken in its place; so does a tool
    it runs that fails (named with its exit code);
  - an output that cannot be written stops it with exit 3 (EXIT_WRITE),
    naming the path and the system's reason (e.g. "No space left on
    device", "Permission denied"); a Python module the tool needs that is
    not installed, with exit 4 (EXIT_MISSING), naming it;
  - `--out` is a folder where a tool writes several files and a file where
    it writes one; its help says which. Output folders (and the folders of
    output files) are made with their parents and tried before the work;
  - JSON holds numbers or null, never text such as "n/a";
  - rates a person reads are in percent with four significant digits, as
    fp_eval prints them (percent());
  - progress of anything longer than a few seconds goes to stderr, each line
    led by the tool's name; tools whose work runs in parallel take --jobs.
"""
import argparse
import json
import math
import os
import subprocess
import sys

EXIT_INPUT = 1
EXIT_USAGE = 2
EXIT_WRITE = 3
EXIT_MISSING = 4

# The chips of the virtual board (the product's chip rows,
# include/fp/vorantis_chip_table.h): id, width (columns), height (rows). The
# C++ tools list the same (tests/tools/check_tool_usage.py compares them).
BOARD_CHIPS = [(0x0418, 160, 160), (0x0433, 160, 160), (0x0434, 56, 192), (0x0435, 56, 192), (0x0415, 88, 112),
               (0x0436, 88, 112), (0x0423, 64, 150), (0x0422, 56, 64), (0x0431, 160, 160), (0x0432, 160, 160)]


class ToolError(Exception):
    """A stop that is not a usage error: its message and exit code."""
    code = EXIT_INPUT


class InputError(ToolError):
    """A file the tool was told to read is missing or does not parse."""
    code = EXIT_INPUT


class WriteError(ToolError):
    """An output cannot be written."""
    code = EXIT_WRITE


class MissingModule(ToolError):
    """A Python module the tool needs is not installed."""
    code = EXIT_MISSING


def chip_name(chip):
    return "0x%04x" % chip


def size_text(width, height):
    """How every tool prints a size: "W x H", width (columns) first."""
    return "%d x %d" % (width, height)


def chip_list(chips):
    """"0x0415 (88 x 112), ..." of (id, width, height) rows."""
    return ", ".join("%s (%s)" % (chip_name(c), size_text(w, h)) for c, w, h in chips)


def percent(rate):
    """A rate (a fraction) in percent, four significant digits as fp_eval
    prints them; "-" for none."""
    if rate is None or (isinstance(rate, float) and math.isnan(rate)):
        return "-"
    return "%.4g %%" % (100.0 * rate)


def percent_of(count, total):
    """"2.5 % (1/40)"; "-" where there is nothing to count."""
    return "%s (%d/%d)" % (percent(count / total), count, total) if total else "-"


def json_ready(value):
    """value with every float that is not a number (NaN, infinite) as None:
    JSON holds numbers or null."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: json_ready(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_ready(v) for v in value]
    return value


def _why(e):
    if isinstance(e, FileExistsError) or isinstance(e, NotADirectoryError):
        return "a file stands where a folder must be"
    return e.strerror or str(e)


def make_folder(path):
    """An output folder, made with its parents and tried; WriteError naming
    it and the reason otherwise."""
    try:
        if os.path.exists(path) and not os.path.isdir(path):
            raise WriteError("%s: exists and is not a folder" % path)
        os.makedirs(path, exist_ok=True)
        if not os.access(path, os.W_OK | os.X_OK):
            raise WriteError("%s: cannot be written (Permission denied)" % path)
    except OSError as e:
        raise WriteError("%s: cannot be made (%s)" % (path, _why(e))) from None
    return path


def ready_file(path):
    """An output file written after the work: its folder made with its
    parents and the file tried now, so that minutes of work do not end in a
    file that cannot be written. Leaves no file where there was none."""
    folder = os.path.dirname(os.path.abspath(path))
    make_folder(folder)
    if os.path.isdir(path):
        raise WriteError("%s: is a folder, not a file" % path)
    existed = os.path.exists(path)
    try:
        with open(path, "ab"):
            pass
        if not existed:
            os.remove(path)
    except OSError as e:
        raise WriteError("%s: cannot be written (%s)" % (path, _why(e))) from None
    return path


def write_text(path, text):
    """Writes text to path; WriteError naming the path and the system's
    reason (a full disk, no permission) otherwise."""
    try:
        with open(path, "w") as f:
            f.write(text)
    except OSError as e:
        raise WriteError("%s: cannot be written (%s)" % (path, _why(e))) from None


def write_json(path, value):
    """value as JSON (numbers or null), as write_text writes."""
    write_text(path, json.dumps(json_ready(value), indent=1, allow_nan=False) + "\n")


def read_json(path, what="JSON"):
    """The parsed contents of a JSON file; InputError naming it otherwise."""
    try:
        with open(path) as f:
            return json.load(f)
    except OSError as e:
        raise InputError("%s: cannot be read (%s)" % (path, _why(e))) from None
    except ValueError as e:
        raise InputError("%s: not %s (%s)" % (path, what, e)) from None


def read_csv(path, needed=()):
    """The rows of a CSV file with a header line (dicts), each needed column
    there; InputError naming the file otherwise."""
    import csv
    try:
        with open(path, newline="") as f:
            reader = csv.DictReader(f)
            header = reader.fieldnames or []
            missing = [c for c in needed if c not in header]
            if missing:
                raise InputError("%s: no column %s (its header: %s)" % (path, ", ".join(missing),
                                                                      ",".join(header) or "none"))
            rows = list(reader)
    except OSError as e:
        raise InputError("%s: cannot be read (%s)" % (path, _why(e))) from None
    except (csv.Error, UnicodeDecodeError) as e:
        raise InputError("%s: not a CSV file (%s)" % (path, e)) from None
    for k, row in enumerate(rows):
        if None in row or any(v is None for v in row.values()):
            raise InputError("%s: line %d has %s fields than the header" % (
                path, k + 2, "more" if None in row else "fewer"))
    return rows


def number(text, path, line, column, kind=float):
    """A number of a CSV cell; InputError naming the file, line (None: not
    known) and column."""
    where = "%s: line %d" % (path, line) if line is not None else path
    try:
        v = kind(text)
    except (TypeError, ValueError):
        raise InputError("%s: %s %r is not a %s" % (
            where, column, text, "whole number" if kind is int else "number")) from None
    if isinstance(v, float) and not math.isfinite(v):
        raise InputError("%s: %s %r is not a finite number" % (where, column, text))
    return v


class Progress:
    """Progress lines on stderr led by the tool's name."""

    def __init__(self, tool):
        self.tool = tool

    def __call__(self, text):
        print("%s: %s" % (self.tool, text), file=sys.stderr, flush=True)


# -- the option parser --------------------------------------------------------


def whole(lo, hi):
    """A whole number lo .. hi."""
    def convert(v):
        try:
            n = int(v, 0) if v.lower().startswith("0x") else int(v)
        except ValueError:
            n = None
        if n is None or not lo <= n <= hi:
            raise ValueError("a whole number from %d to %d" % (lo, hi))
        return n
    return convert


def real(lo, hi):
    """A number lo .. hi."""
    def convert(v):
        try:
            x = float(v)
        except ValueError:
            x = float("nan")
        if not (math.isfinite(x) and lo <= x <= hi):
            raise ValueError("a number from %g to %g" % (lo, hi))
        return x
    return convert


def _chip_number(v):
    try:
        return int(v, 16) if v.lower().startswith("0x") else int(v)
    except ValueError:
        return None


def chip(chips):
    """One chip of `chips` ((id, width, height) rows): its "0x%04x" name. The
    number counts, not its spelling (0x415 is 0x0415)."""
    known = {c: chip_name(c) for c, _, _ in chips}

    def convert(v):
        n = _chip_number(v.strip())
        if n not in known:
            raise ValueError("a chip of %s" % chip_list(chips))
        return known[n]
    return convert


def chip_set(chips):
    """A comma-separated list of chips of `chips`, each once: their names in
    the order given."""
    one = chip(chips)

    def convert(v):
        names = []
        for part in v.split(","):
            try:
                name = one(part)
            except ValueError:
                raise ValueError("%s is none of %s" % (part or '""', chip_list(chips))) from None
            if name in names:
                raise ValueError("%s given twice" % name)
            names.append(name)
        return names
    return convert


def size():
    """WxH, width (columns) then height (rows): (width, height)."""
    def convert(v):
        w, x, h = v.partition("x")
        if not (x and w.isdigit() and h.isdigit() and 1 <= int(w) <= 4096 and 1 <= int(h) <= 4096):
            raise ValueError("WxH, width (columns) then height (rows), each from 1 to 4096 (e.g. 88x112)")
        return int(w), int(h)
    return convert


def choice(*names):
    def convert(v):
        if v not in names:
            raise ValueError("one of %s" % ", ".join(names))
        return v
    return convert


def text(v):
    if not v:
        raise ValueError("text that is not empty")
    return v


class _Once(argparse.Action):
    """An option or flag taken once: a second one is a usage error, as is a
    value that looks like an option; the value converted by `kind`."""

    def __init__(self, option_strings, dest, kind=None, repeat=False, flag=False, **kw):
        self.kind, self.repeat, self.flag = kind, repeat, flag
        if flag:
            kw["nargs"] = 0
        super().__init__(option_strings, dest, **kw)

    def __call__(self, parser, namespace, value, option_string=None):
        seen = parser._given.setdefault(self.dest, [])
        if self.flag:
            if seen:
                parser.error("%s given twice" % option_string)
            seen.append(option_string)
            setattr(namespace, self.dest, True)
            return
        # An option of several values (nargs "+") checks and converts each.
        many = isinstance(value, list)
        for v in value if many else [value]:
            if v.startswith("--") or (v.startswith("-") and len(v) > 1 and not v[1:2].isdigit() and v[1:2] != "."):
                parser.error("%s %s is not allowed: it looks like an option (the value of %s is missing?)" % (
                    option_string, v, option_string))
        given = " ".join(value) if many else value
        if self.kind is not None:
            try:
                value = [self.kind(v) for v in value] if many else self.kind(value)
            except ValueError as e:
                parser.error("%s %s is not allowed: %s" % (option_string, given or '""', e))
        if self.repeat:
            seen.append(value)
            setattr(namespace, self.dest, list(seen))
            return
        if seen:
            parser.error("%s given twice (%s and %s): give it once" % (option_string, seen[0], given))
        seen.append(given)
        setattr(namespace, self.dest, value)


class ToolParser(argparse.ArgumentParser):
    """argparse in the tools' convention (module text above).

      ap = ToolParser('real_folds.py', __doc__, outputs=OUTPUTS)
      ap.option('--chips', kind=chip_set(CHIPS), help='...')
      ap.flag('--update', help='...')
      args = ap.parse()

    `outputs` describes every file the tool writes (the name and its columns
    or keys), shown in --help under "Output files"."""

    def __init__(self, prog=None, doc=None, outputs=None, **kw):
        if outputs:
            kw["epilog"] = "Output files:\n" + "\n".join(
                "  %s\n%s" % (name, "\n".join("      " + ln for ln in what.strip("\n").split("\n")))
                for name, what in outputs)
        kw.setdefault("description", doc)
        kw.setdefault("allow_abbrev", False)
        kw.setdefault("formatter_class", argparse.RawDescriptionHelpFormatter)
        super().__init__(prog=prog, **kw)
        self._given = {}
        self._together = []

    def add_argument(self, *names, **kw):
        # Every option described in --help: a parser without the words is
        # the tool's fault, caught by running --help.
        if names and names[0].startswith("-") and not kw.get("help") and kw.get("action") != "help":
            raise TypeError("%s: option %s has no help" % (self.prog, names[0]))
        return super().add_argument(*names, **kw)

    def option(self, name, kind=None, help=None, repeat=False, **kw):
        """An option with a value, converted by kind (a usage error where it
        refuses); repeat: may be given more than once (a list); nargs="+":
        one or more values after it, given once (a list)."""
        if repeat:
            kw.setdefault("default", [])
        return self.add_argument(name, action=_Once, kind=kind, repeat=repeat, help=help, **kw)

    def flag(self, name, help=None, **kw):
        kw.setdefault("default", False)
        return self.add_argument(name, action=_Once, flag=True, help=help, **kw)

    def commands(self):
        """The subcommands of a tool that has them (`tool COMMAND ...`), each
        a ToolParser with its own --help; one of them is needed."""
        return self.add_subparsers(dest="command", required=True, parser_class=ToolParser, metavar="COMMAND",
                                   title="commands (each with its own --help)")

    def refuse_together(self, first, second, why=""):
        """Two options that contradict each other."""
        self._together.append((first, second, why))

    def error(self, message):
        # argparse's own words in the tools' (fp_tool_args.h): a missing
        # required option named on its own, a missing value, an unknown option.
        if message.startswith("the following arguments are required: "):
            message = "%s is needed" % message.split(": ", 1)[1].split(", ")[0]
        elif message.startswith("argument ") and message.endswith(": expected one argument"):
            message = "%s needs a value" % message[len("argument "):-len(": expected one argument")].split("/")[0]
        elif message.startswith("unrecognized arguments: "):
            first = message.split(": ", 1)[1].split(" ")[0]
            message = ("unknown option %s" if first.startswith("-") else "unexpected argument %s") % first
        elif message.startswith("argument ") and ": invalid choice: " in message:
            message = message[len("argument "):]
        sys.stderr.write("%s: %s\n%s: see %s --help\n" % (self.prog, message, self.prog, self.prog))
        sys.exit(EXIT_USAGE)

    def parse(self, argv=None):
        self._given = {}
        for command in self._commands():
            command._given = {}
        args = self.parse_args(argv)
        # The options of the command given are checked by its own parser.
        for p in [self] + [c for c in self._commands() if c.prog.split(" ")[-1] == getattr(args, "command", None)]:
            given = {a.option_strings[0] for a in p._actions if a.dest in p._given}
            for first, second, why in p._together:
                if first in given and second in given:
                    p.error("%s and %s contradict each other%s" % (first, second, (": " + why) if why else ""))
        return args

    def _commands(self):
        return [c for a in self._actions if isinstance(a, argparse._SubParsersAction) for c in a.choices.values()]


def run(tool, main, *args):
    """Runs main(*args) in the convention: a ToolError ends the tool with its
    message (led by the tool's name) and code; an OSError left unnamed ends it
    as a write or read fault naming the path; no traceback."""
    try:
        return main(*args)
    except ToolError as e:
        print("%s: %s" % (tool, e), file=sys.stderr)
        return e.code
    except ImportError as e:
        print("%s: the Python module %s is needed and not installed (%s)" % (tool, e.name, e), file=sys.stderr)
        return EXIT_MISSING
    except BrokenPipeError:
        return 0
    except subprocess.CalledProcessError as e:
        cmd = e.cmd if isinstance(e.cmd, str) else e.cmd[0]
        print("%s: %s failed (exit %d)" % (tool, cmd, e.returncode), file=sys.stderr)
        return EXIT_INPUT


def generator_args(prog, doc):
    """The command line of a table generator, which takes no option: --help
    says what it prints (to stdout, which a person redirects into the
    source file named in its first lines); anything else is a usage error,
    so that `--out FILE` does not pass for a file written."""
    ToolParser(prog, doc, outputs=[("stdout", "the generated C or C++ source (redirect it into the file its "
                                              "header names)")]).parse()

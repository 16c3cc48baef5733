"""Running a tool whose output a check does not read."""

import re
import subprocess

# A progress line: "<tool>:  42.5 % (17/40)  3.1/s  5 s left".
PROGRESS = re.compile(r'^\S+: +[0-9.]+ % \([0-9]+/[0-9]+\)')


def run_or_fail(cmd, **kwargs):
    """Runs `cmd` with its output captured; where it exits other than 0, fails
    with the command, its exit code and the last lines it wrote to stderr
    (progress lines, rewritten in place with a carriage return, left out), so
    that a failure names its own reason."""
    r = subprocess.run(cmd, capture_output=True, text=True, errors='replace', **kwargs)
    if r.returncode != 0:
        lines = [line for line in r.stderr.replace('\r', '\n').split('\n') if line.strip() and not PROGRESS.match(line)]
        raise SystemExit('%s\nexited %d; its last words on stderr:\n  %s' % (
            ' '.join(str(c) for c in cmd), r.returncode, '\n  '.join(lines[-8:]) or '(none)'))
    return r

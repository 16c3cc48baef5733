#!/usr/bin/env python3
"""The checked-in model tables equal what the fit makes of the checked-in
feature and candidate score files, byte for byte; and the fit refuses a
candidate score file made with another model, or cut short, with a message
and without writing the tables."""
import os
import subprocess
import sys
import tempfile


def refusals(tool, work):
    """A score file whose model digest differs from the model the feature
    file gives, and one cut short: each refused, nothing written."""
    features = os.path.join(work, 'features-0x0422.bin')
    scores = open(os.path.join(work, 'candidates-0x0422.bin'), 'rb').read()
    stale = bytearray(scores)
    stale[40] ^= 1  # the model digest follows the magic and the set name
    cases = [('stale', bytes(stale), 'was scored with another model of tarro_7_tarro'),
             ('short', scores[:-3], 'is truncated or damaged')]
    failures = []
    for name, data, message in cases:
        path = os.path.join(work, name + '.bin')
        with open(path, 'wb') as f:
            f.write(data)
        out = os.path.join(work, name + '.inc')
        run = subprocess.run([tool, 'fit', '--features', features, '--candidates', path, '--out', out],
                             capture_output=True, text=True)
        if run.returncode != 1 or message not in run.stderr or os.path.exists(out):
            failures.append('%s score file: exit %d, %r' % (name, run.returncode, run.stderr[-300:]))
    return failures


def main():
    script, tool, data, tables = sys.argv[1:5]
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, 'tables.inc')
        subprocess.run([sys.executable, script, '--from-data', '--calibrate-tool', tool, '--work', work, '--data',
                        data, '--tables', out], check=True, stderr=subprocess.DEVNULL)
        made = open(out, 'rb').read()
        failures = refusals(tool, work)
    if failures:
        print('\n'.join(failures))
        return 1
    kept = open(tables, 'rb').read()
    if made != kept:
        print('%s is not what the fit makes of %s: run the fit_model_tables target' % (tables, data))
        return 1
    print('ok')
    return 0


if __name__ == '__main__':
    sys.exit(main())

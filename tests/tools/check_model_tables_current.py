#!/usr/bin/env python3
"""The checked-in model tables equal what the fit makes of the checked-in
feature and candidate score files, byte for byte; and the fit refuses a
candidate score file made with another model, or cut short, and a tail
ratios file that is not one, with a message and without writing the tables."""
import os
import struct
import subprocess
import sys
import tempfile


def refusals(tool, work):
    """Candidate scores made with another model than the feature files give
    (here: features of every 12th comparison only, so the fit is quick and
    its model differs), and a score file cut short: each refused with its
    message, nothing written."""
    features = open(os.path.join(work, 'features-0x0423.bin'), 'rb').read()
    records = struct.unpack_from("<I", features, 48)[0]
    stride = 13 + 2 * struct.unpack_from('<I', features, 40)[0]
    kept = range(0, records, 12)
    fewer = bytearray(features[:48]) + struct.pack('<I', len(kept))
    for r in kept:
        fewer += features[52 + r * stride:52 + (r + 1) * stride]
    fewer_path = os.path.join(work, 'fewer.bin')
    with open(fewer_path, 'wb') as f:
        f.write(fewer)
    scores_path = os.path.join(work, 'candidates-0x0423.bin')
    scores = open(scores_path, 'rb').read()
    cases = [('stale', fewer_path, scores, 'was scored with another model of tarro_9_tarro'),
             ('short', os.path.join(work, 'features-0x0423.bin'), scores[:-3], 'is truncated or damaged')]
    failures = []
    for name, feature_path, data, message in cases:
        path = os.path.join(work, name + '.bin')
        with open(path, 'wb') as f:
            f.write(data)
        out = os.path.join(work, name + '.inc')
        run = subprocess.run([tool, 'fit', '--features', feature_path, '--candidates', path, '--out', out],
                             capture_output=True, text=True)
        if run.returncode != 1 or message not in run.stderr or os.path.exists(out):
            failures.append('%s score file: exit %d, %r' % (name, run.returncode, run.stderr[-300:]))
    # A tail ratios file that is not lines "list ratio", "list ratio slope
    # pivot" or "list ratio slope pivot hold" (ratio 1/64 to 1e6, slope -0.9
    # to 0.9 and below 0 only with a hold, pivot in (0, 1], hold in (0,
    # pivot], each list once), nor the same after "list board" for a list of
    # the file, once, is refused before anything is fitted, naming its line.
    for name, text, line in [('below 1/64', 'vyn_6 0.015\n', 1), ('no ratio', '# learned\nvyn_6\n', 2),
                             ('twice', 'vyn_6 2\ntarro_9 3 # 0x0423\nvyn_6 3\n', 3),
                             ('extra', 'vyn_6 2 3\n', 1), ('not a number', 'vyn_6 2x\n', 1),
                             ('steep', 'tarro_9 2 0.1 0.01\nvyn_6 2 0.95 0.01\n', 2),
                             ('pivot 0', 'vyn_6 2 0.3 0\n', 1), ('held above the pivot', 'vyn_6 2 0.3 0.01 1\n', 1),
                             ('falls without a hold', 'tarro_7 1 -0.2 0.02 0.003\nvyn_6 2 -0.3 0.01\n', 2),
                             ('falls too steeply', 'vyn_6 2 -0.95 0.01 0.001\n', 1),
                             ('hold 0', 'vyn_6 2 -0.3 0.01 0\n', 1), ('six', 'vyn_6 2 -0.3 0.01 0.001 1\n', 1),
                             ('board of no list', 'vyn_6 2\ntarro_9 board 0.5\n', 2),
                             ('board twice', 'vyn_6 board 0.5\nvyn_6 2\nvyn_6 board 0.6\n', 3),
                             ('board falls without a hold', 'vyn_6 2\nvyn_6 board 0.5 -0.3 0.1\n', 2),
                             ('board alone', 'vyn_6 board\n', 1)]:
        path = os.path.join(work, 'ratios.txt')
        with open(path, 'w') as f:
            f.write(text)
        out = os.path.join(work, 'ratios.inc')
        if os.path.exists(out):
            os.remove(out)  # one case that wrongly writes it must not fail every case after it
        run = subprocess.run([tool, 'fit', '--features', fewer_path, '--tail-ratios', path, '--out', out],
                             capture_output=True, text=True)
        if run.returncode != 1 or ('line %d is not' % line) not in run.stderr or os.path.exists(out):
            failures.append('tail ratios %s: exit %d, %r' % (name, run.returncode, run.stderr[-300:]))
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

#!/usr/bin/env python3
"""The checked-in model tables equal what the fit makes of the checked-in
feature and candidate score files, byte for byte; a fused candidate rated
poor is fitted on one correlation; and the fit refuses a
candidate score file made with another model, or cut short, and a tail
ratios file that is not one, with a message and without writing the tables."""
import os
import struct
import subprocess
import sys
import tempfile

from tool_run import run_or_fail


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
    # A fused candidate file whose records carry the probe's quality reads
    # each record one byte longer: cut short it is refused as well.
    rated = open(os.path.join(work, 'ridge-candidates-0x0415.bin'), 'rb').read()
    cases = [('stale', fewer_path, scores, 'was scored with another model of tarro_9_tarro'),
             ('short', os.path.join(work, 'features-0x0423.bin'), scores[:-3], 'is truncated or damaged'),
             ('short rated', os.path.join(work, 'features-0x0415.bin'), rated[:-3], 'is truncated or damaged')]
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


def rated_poor(tool, work, data, tables):
    """A fused candidate file whose records carry the probe's quality
    (QMXCANR2): the fit takes one correlation for the probes rated poor
    (quality 1 to 54 against the pass-on 55; 0 is a quality not read, 55
    passes on), and says how many. 88 x 112's candidates (every probe passes
    on) are marked in turn 54, 55, 0 and 1; its fused block then differs from
    the checked-in one, whose rule takes the best of six correlations."""
    path = os.path.join(work, 'ridge-candidates-0x0415.bin')
    scores = bytearray(open(path, 'rb').read())
    if scores[:8] != b'QMXCANR2':
        return ['%s is not a rated candidate file' % path]
    records = struct.unpack_from('<I', scores, 64)[0]
    at, poor = 68, 0
    for r in range(records):
        quality = (54, 55, 0, 1)[r % 4]
        scores[at + 12] = quality
        poor += 1 if 0 < quality < 55 else 0
        at += 13 + 4 * scores[at + 11]
    if at != len(scores):
        return ['%s: records end at %d of %d bytes' % (path, at, len(scores))]
    marked = os.path.join(work, 'marked.bin')
    with open(marked, 'wb') as f:
        f.write(scores)
    out = os.path.join(work, 'marked.inc')
    subprocess.run([tool, 'fit', '--features', os.path.join(work, 'features-0x0415.bin'), '--candidates', marked,
                    '--tail-ratios', os.path.join(data, 'real-tail-ratios.txt'), '--out', out], check=True,
                   capture_output=True)

    def fused_block(text):
        start = text.index('// tarro_6_vyn with the ridge correlation')
        return text[start:text.index('QMX_RIDGE_SET(tarro_6_vyn', start)]
    block, kept = fused_block(open(out).read()), fused_block(open(tables).read())
    failures = []
    if ('one correlation for the %d candidates whose probe is rated poor (quality below 55)' % poor) not in block:
        failures.append('the fit of marked candidates does not count %d rated poor:\n%s' % (poor, block[:600]))
    if block.split('constexpr')[1:] == kept.split('constexpr')[1:]:
        failures.append('the fused rows of candidates rated poor are those of the best of six correlations')
    return failures


def main():
    script, tool, data, tables = sys.argv[1:5]
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, 'tables.inc')
        run_or_fail([sys.executable, script, '--from-data', '--calibrate-tool', tool, '--work', work, '--data',
                     data, '--tables', out])
        made = open(out, 'rb').read()
        failures = refusals(tool, work) + rated_poor(tool, work, data, tables)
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

#!/usr/bin/env python3
"""Checks misses.py on a hand-made fp_eval run of four sets: each genuine
reject is put where it ended (the capture gate, an earlier stage's reject,
the deepest stage's decision; a touch without a template with the gate)
with its set and the probe's rating; a score at a level's threshold is
rejected there and passes the level below; the deepest stage's rejects are
placed against the held-out impostors reaching that stage and measured in
decades of stated rate below the level; an impostor attempt across sets counts among all attempts but
neither among a set's own nor among the held-out ones; the printed lines
name what their counts are (rejects, a set's impostor attempts, the passes
expected at the stated rate); and an attempts file
of an fp_eval without the rating columns is refused rather than read as
every probe unrated, leaving no figures file.

The fixture is too small for a fold to learn a map (fewer than ten false
accepts expected at level 1), so each held-out score is the built one, and
the figures below were worked out by hand from the rows."""
import csv
import json
import math
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, '..', '..', 'tools', 'diagnose', 'misses.py')
sys.path.insert(0, os.path.dirname(SCRIPT))
import misses  # noqa: E402


def far(level):
    """Level 3k is 10^-k, with 5, 2, 1 between."""
    return (5, 2, 1)[(level - 1) % 3] * 10.0 ** -((level - 1) // 3 + 1)


SCALE = {lv: int(round(2048 * math.log2(1 / far(lv)))) for lv in range(1, 28)}
HEADER = ['probe', 'finger', 'kind', 'status', 'score', 'stage_0', 'stage_1', 'stage_2', 'quality', 'poor', 'ms']


def row(probe, finger, score, stages=3, status='ok', poor='0'):
    kind = 'genuine' if probe.split('_')[0] == finger else 'impostor'
    ok = status == 'ok'
    cells = [str(1000 + s) if ok and s < stages else '' for s in range(3)]
    return [probe, finger, kind, status, str(score) if ok else ''] + cells + (
        ['30' if poor == '1' else '80', poor] if ok else ['', '']) + ['1.0']


TOP = SCALE[10] + 5  # the highest impostor of its own set
ROWS = [
    row('1001_17', '1001', 0, status='fta-gate'),  # the capture gate: set 1, no rating
    row('1002_17', '1002', 5000, stages=2),  # the stage before the deepest rejects it
    row('2001_17', '2001', SCALE[9] + 1, poor='1'),  # deepest, passes level 9, within the impostors
    row('2002_17', '2002', SCALE[22] + 1),  # accepted
    row('3001_17', '3001', SCALE[13] + 1),  # deepest, above every impostor, short of level 14
    row('4001_17', '4001', TOP - 100),  # deepest, within the impostors
    row('4002_17', '4002', SCALE[14]),  # deepest, at level 14's threshold: rejected, passes level 13
    row('3002_17', '3002', 0, status='fta-template'),  # no template: counted with the capture gate
    row('1001_18', '1002', 3000, stages=2),
    row('2001_18', '2002', SCALE[6]),
    row('3001_18', '3002', SCALE[5]),
    row('4001_18', '4002', TOP),
    # across sets: above every genuine attempt short of level 22
    row('1001_19', '2001', SCALE[16]),
]


def write_run(work, rows, header=HEADER):
    out = os.path.join(work, 'eval-0x0415')
    os.makedirs(out)
    summary = {'verify_level': 22, 'stages': [{}, {}, {}], 'levels': [
        {'level': lv, 'threshold': t} for lv, t in SCALE.items()], 'enrolment': {'fte': 0.0}, 'fingers': 8}
    json.dump(summary, open(os.path.join(out, 'summary.json'), 'w'))
    with open(os.path.join(out, 'attempts.csv'), 'w', newline='') as f:
        w = csv.writer(f)
        w.writerow(header)
        for r in rows:
            w.writerow([c for h, c in zip(HEADER, r) if h in header])


FAILURES = []


def expect(name, got, want):
    if got != want:
        FAILURES.append('%s: %r, want %r' % (name, got, want))


def main():
    with tempfile.TemporaryDirectory() as root:
        ratios = os.path.join(root, 'ratios.txt')
        open(ratios, 'w').write('vyn_6_ridge 1\n')
        work = os.path.join(root, 'w')
        write_run(work, ROWS)
        run = misses.load(work, '0x0415', misses.real_folds.read_ratios(ratios))
        w = misses.where(run, 14)
        expect('rejects of attempts at level 14', (w['rejects'], w['attempts']), (7, 8))
        expect('by end', w['by_end'], {'gate': 2, 'stage 1': 1, 'deepest': 4})
        expect('by set', {k: v['end'] for k, v in w['by_set'].items()},
               {1: {'gate': 1, 'stage 1': 1}, 2: {'deepest': 1}, 3: {'deepest': 1, 'gate': 1}, 4: {'deepest': 2}})
        expect('by rating', w['by_rating'],
               {'-': {'gate': 2}, 'not poor': {'stage 1': 1, 'deepest': 3}, 'poor': {'deepest': 1}})
        expect('attempts and rejects by rating', w['rated'], {'-': [2, 2], 'not poor': [5, 4], 'poor': [1, 1]})
        d = w['deepest']
        # Held-out impostors reaching the deepest stage: 2001_18, 3001_18 and
        # 4001_18 (1001_18 ends before it, 1001_19 is across sets).
        expect('impostors at the decision, the highest one\'s level', (d['impostors'], d['impostor_max_level']),
               (3, 10))
        expect('rejects at or below the p99, above it, above the maximum',
               (d['at_or_below_p99'], d['above_p99_to_max'], d['above_max']), (2, 0, 2))
        expect('levels passed', d['passed'], {9: 2, 13: 2})
        # Decades of stated rate short of level 14, from the levels' rates
        # (nearest rank of 4: the 1st, 2nd and 3rd): the reject at the
        # threshold, the one just above level 13, the one 100 below TOP.
        want = [0.0, math.log10(far(13) / far(14)), math.log10(far(10) / far(14)) + 95 * math.log10(2) / 2048]
        got = [d['decades_below'][q] for q in ('p25', 'median', 'p75')]
        expect('decades below level 14', all(abs(g - x) < 1e-3 for g, x in zip(got, want)), True)
        sep = {(e['among'], e['level']): e for e in misses.separation(run, (14,))}
        # Own sets: cut above 4001_18 (TOP), which 3001_17 and 4002_17 clear;
        # all: cut above the attempt across sets, which rejects them too.
        expect('own sets at the strictest point', sep[('own set', 'strictest')]['rejects'], 5)
        expect('all at the strictest point', sep[('all', 'strictest')]['rejects'], 7)
        expect('held out at level 14', (sep[('own set', 14)]['held_out_rejects'], sep[('own set', 14)]['held_out']),
               (7, 8))

        # The printed lines say what their counts are: rejects of the genuine
        # attempts, a set's own impostor attempts (not its genuine ones, over
        # which its FRR runs), and the passes beside the count expected.
        text, _ = misses.report(run, [14])
        expect('level line', 'level 14: 7 rejects of 8 held-out genuine attempts' in text.split('\n'), True)
        line = [ln for ln in text.split('\n') if ln.startswith(misses.real_folds.REAL_SETS[3][0] + ': ')]
        expect('set 4 against its own impostor attempts', len(line) == 1 and
               'among its own 1 impostor attempts (* at the strictest point) 8*: 50 % (1),' in line[0], True)
        expect('set 4 passes with the count expected', line and line[0].endswith(
            'held-out impostors passing levels 5-9 (expected at the stated rate): ' +
            ', '.join('1 (%.1f)' % far(lv) for lv in range(5, 10))), True)

        old = os.path.join(root, 'old')
        write_run(old, ROWS, [h for h in HEADER if h not in ('quality', 'poor')])
        figures = os.path.join(root, 'figures', 'misses.json')
        r = subprocess.run([sys.executable, SCRIPT, '--work', old, '--ratios', ratios, '--chips', '0x0415',
                            '--json', figures], capture_output=True, text=True)
        expect('an fp_eval run without ratings refused', (r.returncode != 0, 'poor column' in r.stderr),
               (True, True))
        expect('the refused run leaves no figures file', os.path.exists(figures), False)

    for f in FAILURES:
        print('FAIL: ' + f)
    return 1 if FAILURES else 0


if __name__ == '__main__':
    sys.exit(main())

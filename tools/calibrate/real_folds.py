#!/usr/bin/env python3
"""Learns how much more often real impostors pass than the trained tables
say (the tail ratio of each shipped list), cross-validated over the real
sets, and reports the decision figures on real fingers.

  real_folds.py --prints DIR --eval-tool fp_eval --cutter fp_cut_prints
                --work W --ratios tools/calibrate/data/real-tail-ratios.txt
                [--update] [--chips 0x0415,...]

DIR holds the real print sets (folders of <finger>_<impression>.pgm, 10
fingers x 8 impressions each; REAL_SETS below names the four used and their
dpi). fp_cut_prints cuts touches of each chip's size from them (seed
CUT_SEED, its defaults: 16 enrolment touches per finger from impressions 1-4
over the pad, one probe from each of impressions 5-8; finger n * 1000 + its
number for the n-th set). For every shipped chip (CHIPS below) the script
cuts the touches, runs fp_eval on them with the library as built (16 touches
offered to each enrolment) and reads every attempt's normalised score N (the
level scale: a score N passes the levels whose scale value is below N, and N
stands for the impostor rate 2^(-N / 2048) the built tables state).

The ratio. For a level L of rate F on n impostor attempts with F n >= 10
(ten false accepts or more expected), let N* be the score that
F n - sqrt(F n) of the attempts exceed (one standard error of the count
below F n: 40 fingers measure the rate only so far); the tables would have
to state F at N*, so the built tables state F / r there with
r = F 2^(N* / 2048). The list's ratio is the built
ratio (from --ratios) times the largest r over those levels, at least 1;
fp_calibrate fit --tail-ratios multiplies the fitted impostor rates of the
list's sets by it (the board's measured rates stay as they are).

Folds. Every set is held out once: its ratio is learned on the impostor
attempts among the other three sets' fingers, and the held-out set's own
attempts (its fingers' probes against its fingers) give the figures, read at
the fold's tables: a change of ratio from the built one by a factor q moves
every score by -2048 log2 q on the level scale (the fitted rates are scaled
uniformly; where the board's measured rates bind, at the deepest levels, the
shift is smaller, so a few deep-level accepts can be missed there). The
folds' held-out attempts are pooled for the figures. The shipped ratio is
learned on all four sets (never reported as a measured figure).

--update writes the ratios file (and its comment lines, which name the
command and each fold's ratio); without it the file is only read. The report
goes to W/real-folds.json and W/real-folds.md.
"""
import argparse
import csv
import json
import math
import os
import shutil
import subprocess
import sys

# The real sets and their resolution (dpi).
REAL_SETS = [('fvc2000_db3_b', 500), ('fvc2002_db1_b', 500), ('fvc2004_db1_b', 500), ('fvc2004_db3_b', 512)]
CUT_SEED = 1
# chip, the model list its configuration uses
CHIPS = [('0x0415', 'vyn_6'), ('0x0423', 'tarro_9'), ('0x0422', 'tarro_7')]
ENROL = 16
MIN_EXPECTED = 10
LEVELS = range(1, 28)


def level_scale(summary):
    return {e['level']: e['threshold'] for e in summary['levels']}


def stated(n):
    return 2.0 ** (-n / 2048.0)


def read_ratios(path):
    ratios = {}
    if path and os.path.exists(path):
        for line in open(path):
            line = line.split('#', 1)[0].split()
            if len(line) == 2:
                ratios[line[0]] = float(line[1])
    return ratios


def set_of(name):
    return int(name.split('_')[0]) // 1000


def run_eval(args, chip):
    images = os.path.join(args.work, 'real-%s' % chip)
    cmd = [args.cutter, '--chip', chip, '--seed', str(CUT_SEED), '--out', images, '--force']
    for name, dpi in REAL_SETS:
        cmd += ['--dpi', str(dpi), '--prints', os.path.join(args.prints, name)]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    out = os.path.join(args.work, 'eval-%s' % chip)
    shutil.rmtree(out, ignore_errors=True)
    with open(out + '.log', 'w') as log:
        # The DET picture needs matplotlib; the figures do not.
        subprocess.run([args.eval_tool, '--chip', chip, '--images', images, '--enrol', str(ENROL), '--out', out,
                        '--label', 'real fingers %s' % chip], stdout=log, stderr=log)
    if not os.path.exists(os.path.join(out, 'attempts.csv')):
        sys.exit('real_folds: fp_eval wrote no attempts for %s (see %s.log)' % (chip, out))
    summary = json.load(open(os.path.join(out, 'summary.json')))
    attempts = []
    with open(os.path.join(out, 'attempts.csv'), newline='') as f:
        for row in csv.DictReader(f):
            score = int(row['score']) if row['score'] else -1
            attempts.append((set_of(row['probe']), set_of(row['finger']), row['kind'] == 'genuine', score,
                             row['probe'].split('_')[0], row['finger']))
    return summary, attempts


def ratio_of(scores, scale):
    """The largest r = F 2^(N*/2048) over the levels with F n >= MIN_EXPECTED,
    N* the score that F n - sqrt(F n) of the attempts exceed."""
    n = len(scores)
    ranked = sorted(scores, reverse=True)
    best, at = 0.0, None
    for level in LEVELS:
        far = stated(scale[level])
        expected = far * n
        if expected < MIN_EXPECTED:
            continue
        # One standard error of the count below what the level allows: the
        # rate is set where the real attempts can still be above it, as the
        # tail's shape is taken one standard error heavier than its estimate.
        m = int(math.floor(expected - math.sqrt(expected)))
        if m >= n:
            continue
        r = far / stated(ranked[m])
        if r > best:
            best, at = r, level
    return best, at


def eer(gen, imp):
    points = sorted(set(gen) | set(imp))
    best = (2.0, 0)
    for t in points + [max(points) + 1]:
        frr = sum(1 for g in gen if g <= t) / len(gen)
        far = sum(1 for i in imp if i > t) / len(imp)
        if abs(frr - far) < best[0]:
            best = (abs(frr - far), (frr + far) / 2)
    return best[1]


def figures(chip, summary, attempts, built, ratios_by_fold):
    scale = level_scale(summary)
    verify = summary['verify_level']
    imp, gen = [], []
    for k, ratio in ratios_by_fold.items():
        shift = 2048.0 * math.log2(ratio / built)
        for ps, fs, genuine, score, _, _ in attempts:
            if ps != k or fs != k:
                continue
            s = score - shift if score >= 0 else -1
            (gen if genuine else imp).append(s)
    levels = []
    for level in LEVELS:
        t = scale[level]
        fa = sum(1 for s in imp if s > t)
        levels.append({'level': level, 'stated': stated(t), 'false_accepts': fa, 'attempts': len(imp),
                       'measured': fa / len(imp) if imp else 0.0, 'expected': stated(t) * len(imp)})
    frr = {}
    for level in sorted({14, verify}):
        t = scale[level]
        miss = sum(1 for s in gen if s <= t)
        frr[level] = {'false_rejects': miss, 'attempts': len(gen), 'frr': miss / len(gen) if gen else 0.0}
    enrol = summary['enrolment']
    return {'chip': chip, 'verify_level': verify, 'levels': levels, 'frr': frr,
            'fte': enrol['fte'], 'fingers': summary['fingers'],
            'eer': eer([s for s in gen], [s for s in imp]) if gen and imp else None}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--prints', required=True, help='folder of the real print sets')
    ap.add_argument('--eval-tool', required=True)
    ap.add_argument('--cutter', required=True)
    ap.add_argument('--work', required=True)
    ap.add_argument('--ratios', required=True, help='the tail ratios file the built tables were made with')
    ap.add_argument('--update', action='store_true', help='write the learned ratios to --ratios')
    ap.add_argument('--chips', default=','.join(c for c, _ in CHIPS))
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    built = read_ratios(args.ratios)
    wanted = args.chips.split(',')
    report, learned, comments = [], {}, []
    for chip, listname in CHIPS:
        if chip not in wanted:
            if listname in built:
                learned[listname] = built[listname]
            continue
        print('real fingers %s ...' % chip, flush=True)
        summary, attempts = run_eval(args, chip)
        scale = level_scale(summary)
        b = built.get(listname, 1.0)
        folds = {}
        for k in range(1, len(REAL_SETS) + 1):
            train = [a[3] for a in attempts if not a[2] and a[0] != k and a[1] != k]
            r, at = ratio_of(train, scale)
            folds[k] = max(1.0, b * r)
            comments.append('# %s %s fold %d (held out %s): %d training impostor attempts, ratio %.4g (level %s)' % (
                listname, chip, k, REAL_SETS[k - 1][0], len(train), folds[k], at))
        everyone = [a[3] for a in attempts if not a[2]]
        r, at = ratio_of(everyone, scale)
        learned[listname] = round(max(1.0, b * r), 3)
        comments.append('# %s %s all sets: %d impostor attempts, ratio %.4g (level %s)' % (
            listname, chip, len(everyone), learned[listname], at))
        fig = figures(chip, summary, attempts, b, folds)
        fig.update({'list': listname, 'built_ratio': b, 'fold_ratios': folds, 'ratio': learned[listname]})
        report.append(fig)
    json.dump(report, open(os.path.join(args.work, 'real-folds.json'), 'w'), indent=1)
    lines = []
    for f in report:
        lines.append('%s (%s): FTE %.1f %% of %d fingers, EER %s; ratio built %.4g, learned %.4g, folds %s' % (
            f['chip'], f['list'], 100 * f['fte'], f['fingers'],
            '-' if f['eer'] is None else '%.1f %%' % (100 * f['eer']), f['built_ratio'], f['ratio'],
            ' '.join('%.3g' % v for v in f['fold_ratios'].values())))
        for level, e in f['frr'].items():
            lines.append('  FRR level %d: %.1f %% (%d/%d)' % (level, 100 * e['frr'], e['false_rejects'], e['attempts']))
        for e in f['levels']:
            lines.append('  level %2d stated %.3g measured %.3g (%d/%d, %.1f expected)' % (
                e['level'], e['stated'], e['measured'], e['false_accepts'], e['attempts'], e['expected']))
    text = '\n'.join(lines)
    open(os.path.join(args.work, 'real-folds.md'), 'w').write(text + '\n')
    print(text)
    print('\n'.join(comments))
    if args.update:
        with open(args.ratios, 'w') as f:
            f.write('# Tail ratios of the shipped lists, learned on real fingers (list ratio). Made by\n'
                    '#   tools/calibrate/real_folds.py --prints REALPRINTS --eval-tool fp_eval --cutter CUT\n'
                    '#       --work W --ratios tools/calibrate/data/real-tail-ratios.txt --update\n'
                    '# with the library built from the tables of the ratios before (see\n'
                    '# tools/calibrate/README.md).\n')
            f.write('\n'.join(comments) + '\n')
            for _, listname in CHIPS:
                if listname in learned:
                    f.write('%s %.3f\n' % (listname, learned[listname]))
    return 0


if __name__ == '__main__':
    sys.exit(main())

#!/usr/bin/python3
"""What the dense ridge correlation would add to the decisions, measured on
one folder of touches: fp_eval's attempts (the project's scores) joined with
fp_ridge_check's (the ridge scores at the deepest stage's poses).

  ridge_fusion.py --attempts EVAL/attempts.csv --ridge RIDGE.csv [--peer PEER.csv]
                  [--summary EVAL/summary.json]

For every score alone, and for the project's score plus each ridge score
with equal weights (each first normalised on the impostor attempts: minus
their mean, divided by their spread), the share of genuine attempts
rejected at the threshold that admits a share F of the impostor attempts,
for F = 1e-2, 1e-3 and 0 (the strictest point these attempts measure: above
every impostor). A genuine attempt that failed (status other than ok) is a
reject. Only attempts found in every file count. --peer takes another
matcher's scores (csv probe,finger,...,refined) as one more column.

Which the project's score is, printed above the figures: every shipped
chip decides at its deepest stage on the stage's score fused with the
ridge correlation, for fingers stored with part 'R' (fp_eval's default).
On such a run the rows project+single, project+union and project+best
count the ridge evidence twice (the project's score holds it once) and
say what it adds counted once more, not what it adds to the project: for
that, run fp_eval with --ridge-part off (fingers stored without the part,
decided without the fusion; docs/log/2026-12-14-accuracy-record.md's
"Dense ridge correlation and evidence across templates" was measured
before the fusion shipped).
project+peer beside a fused run is what the peer adds to the shipped
score. The kind is
read from the run's summary.json (--summary, else the one beside the
attempts file; project_score.py), as real_folds.py judges a run.

This is a diagnosis of the scores, not a decision: no table is fitted here,
the fused score's level thresholds would have to be trained (the verifier
models and tail maps of tools/calibrate).
"""
import argparse
import csv
import math
import statistics
import sys

import project_score


def read(path, key_fields=('probe', 'finger')):
    with open(path, newline='') as f:
        return {tuple(r[k] for k in key_fields): r for r in csv.DictReader(f)}


def frr_at(genuine, impostor, far):
    ranked = sorted(impostor, reverse=True)
    k = int(math.floor(far * len(ranked)))
    threshold = ranked[k] if k < len(ranked) else -math.inf
    return 100.0 * sum(1 for g in genuine if g <= threshold) / len(genuine)


class Parser(argparse.ArgumentParser):
    """argparse with the tools' usage errors: the tool's name, the message
    and a pointer to --help on stderr, exit 2."""

    def error(self, message):
        sys.stderr.write('%s: %s\n%s: see %s --help\n' % (self.prog, message, self.prog, self.prog))
        sys.exit(2)


def main():
    ap = Parser(prog='ridge_fusion.py', description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--attempts', required=True)
    ap.add_argument('--ridge', required=True)
    ap.add_argument('--peer')
    ap.add_argument('--summary')
    args = ap.parse_args()
    try:
        ridge = read(args.ridge)
        peer = read(args.peer) if args.peer else None
        attempts = read(args.attempts)
        fused, kind = project_score.kind(args.attempts, args.summary)
    except (OSError, KeyError, ValueError) as e:
        sys.exit('ridge_fusion.py: %s' % e)
    rows = []
    for key, a in attempts.items():
        r = ridge.get(key)
        if r is None or (peer is not None and key not in peer):
            continue
        row = {'genuine': a['kind'] == 'genuine', 'ok': a['status'] == 'ok',
               'project': float(a['score']) if a['score'] else 0.0,
               'single': float(r['single']), 'union': float(r['union'])}
        if peer is not None:
            row['peer'] = float(peer[key]['refined'])
        rows.append(row)
    genuine = [r for r in rows if r['genuine']]
    impostor = [r for r in rows if not r['genuine']]
    if not genuine or len(impostor) < 2:
        sys.exit('ridge_fusion.py: too few attempts in common')
    names = ['project', 'single', 'union'] + (['peer'] if peer is not None else [])
    norm = {n: (statistics.mean(r[n] for r in impostor), statistics.pstdev(r[n] for r in impostor) or 1.0)
            for n in names}

    def z(n, r):
        return (r[n] - norm[n][0]) / norm[n][1]

    columns = [(n, lambda r, n=n: r[n]) for n in names]
    columns += [('project+' + n, lambda r, n=n: z('project', r) + z(n, r)) for n in names[1:]]
    columns.append(('project+best', lambda r: z('project', r) + max(z('single', r), z('union', r))))
    fars = (1e-2, 1e-3, 0.0)
    print('%d genuine, %d impostor attempts' % (len(genuine), len(impostor)))
    print(project_score.line(kind))
    twice = 'project+single, project+union and project+best count the ridge evidence twice'
    if fused is project_score.FUSED:
        print('%s (the project\'s score holds it once): what it adds to the project is measured on a run of '
              'fp_eval --ridge-part off' % twice)
    elif fused is project_score.NOT_KNOWN:
        print('where it is fused, %s' % twice)
    print('| score | ' + ' | '.join('FRR at FAR %g %%' % (100 * f) if f else 'FRR above every impostor' for f in fars) + ' |')
    print('|---|' + '---|' * len(fars))
    for name, f in columns:
        g = [f(r) if r['ok'] else -math.inf for r in genuine]
        i = [f(r) for r in impostor]
        print('| %s | %s |' % (name, ' | '.join('%.1f %%' % frr_at(g, i, far) for far in fars)))


if __name__ == '__main__':
    main()

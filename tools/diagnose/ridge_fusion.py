#!/usr/bin/python3
"""What the dense ridge correlation would add to the decisions, measured on
one folder of touches: fp_eval's attempts (the project's scores) joined with
fp_ridge_check's (the ridge scores at the deepest stage's poses).

  ridge_fusion.py --attempts EVAL/attempts.csv --ridge RIDGE.csv [--peer PEER.csv]

For every score alone, and for the project's score plus each ridge score
with equal weights (each first normalised on the impostor attempts: minus
their mean, divided by their spread), the share of genuine attempts
rejected at the threshold that admits a share F of the impostor attempts,
for F = 1e-2, 1e-3 and 0 (the strictest point these attempts measure: above
every impostor). A genuine attempt that failed (status other than ok) is a
reject. Only attempts found in every file count. --peer takes another
matcher's scores (csv probe,finger,...,refined) as one more column.

This is a diagnosis of the scores, not a decision: no table is fitted here,
the fused score's level thresholds would have to be trained (the verifier
models and tail maps of tools/calibrate).
"""
import argparse
import csv
import math
import statistics
import sys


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
    args = ap.parse_args()
    try:
        ridge = read(args.ridge)
        peer = read(args.peer) if args.peer else None
        attempts = read(args.attempts)
    except (OSError, KeyError) as e:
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
    print('| score | ' + ' | '.join('FRR at FAR %g %%' % (100 * f) if f else 'FRR above every impostor' for f in fars) + ' |')
    print('|---|' + '---|' * len(fars))
    for name, f in columns:
        g = [f(r) if r['ok'] else -math.inf for r in genuine]
        i = [f(r) for r in impostor]
        print('| %s | %s |' % (name, ' | '.join('%.1f %%' % frr_at(g, i, far) for far in fars)))


if __name__ == '__main__':
    main()

#!/usr/bin/python3
"""What a second pose of the dense ridge correlation gives the fused decision,
weighed on one run of attempts (fp_calibrate attempts --poses).

  pose_rescue.py --attempts ATTEMPTS.csv --poses POSES.csv [--details]

For each option (the correlation of the templates the chip's fused rule
takes, at the deepest stage's pose; the better of that and a second pose:
the stage before it, a wider search about it, the pose the finger's links
give from the best other template or the best of three, a full search of
every turn of +-30 degrees and every shift), taken always or only where the
correlation at the deepest stage's pose is below 3000 or 2000: the share of
genuine attempts rejected at the threshold that admits a share 1e-3 of the
impostor attempts, and at the strictest point (above every impostor attempt).
Every impostor attempt gets the same second chance. A fused attempt scores
the fused level score of its option (the combined score of all stored
templates, as the fused tables are set); an attempt whose candidate does not
reach the fused decision keeps its score; a genuine attempt that failed is a
reject. Also how often the rebuilt level at the deepest stage's pose equals
the score identification reported (the rule's templates are taken in store
order here, as the fit takes them; on a configuration that correlates about
the stage before's pose, qmx.fusion.evidence_pose, the reported score is that
pose's, so the two agree less).
"""
import argparse
import csv
import math
import os
import sys

from set_folds import threshold_at


def frr_at(genuine, impostor, far):
    threshold = threshold_at(impostor, far)
    rejected = sum(1 for g in genuine if g <= threshold)
    return 100.0 * rejected / len(genuine), rejected, threshold


def read_attempts_beside(prog, attempts, beside):
    """An attempts file of fp_calibrate attempts, each row marked genuine,
    ok (verified) and its score (-1 none), and a file written beside it
    (--poses, --places) by probe and finger; the program ends with a
    message when either cannot be read or the attempts are none."""
    try:
        with open(attempts, newline='') as f:
            rows = list(csv.DictReader(f))
        with open(beside, newline='') as f:
            lines = {(r['probe'], r['finger']): r for r in csv.DictReader(f)}
    except OSError as e:
        sys.exit('%s: %s' % (prog, e))
    if not rows:
        sys.exit('%s: %s holds no attempts' % (prog, attempts))
    for r in rows:
        r['genuine'] = r['kind'] == 'genuine'
        r['ok'] = r['status'] == 'ok'
        r['score'] = int(r['score']) if r['score'] not in ('', None) else -1
    return rows, lines


def output_ready(prog, path):
    """Makes the output's folder and tries the file before the work, which
    takes minutes; the program ends with a message naming the path when it
    cannot be written."""
    try:
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        open(path, 'w').close()
    except OSError as e:
        # A file where a folder must be: makedirs says only "File exists".
        why = '%s is not a folder' % e.filename if isinstance(e, FileExistsError) else e.strerror or e
        sys.exit('%s: --out %s: cannot be written (%s)' % (prog, path, why))


class Parser(argparse.ArgumentParser):
    """argparse with the tools' usage errors: the tool's name, the message
    and a pointer to --help on stderr, exit 2."""

    def error(self, message):
        sys.stderr.write('%s: %s\n%s: see %s --help\n' % (self.prog, message, self.prog, self.prog))
        sys.exit(2)


OPTIONS = ('before', 'wide', 'link', 'link3', 'full')
NAMES = {'before': 'the stage before the deepest', 'wide': 'wider search (+-12 deg, +-8 samples)',
         'link': 'linked from the best other template', 'link3': 'linked, best of three others',
         'full': 'full search (bound)'}


def main():
    ap = Parser(prog='pose_rescue.py', description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--attempts', required=True)
    ap.add_argument('--poses', required=True)
    ap.add_argument('--details', action='store_true', help='a line per genuine attempt rejected at the strictest point')
    args = ap.parse_args()
    rows, poses = read_attempts_beside('pose_rescue.py', args.attempts, args.poses)
    for r in rows:
        p = poses.get((r['probe'], r['finger']))
        r['p'] = p if p is not None and p.get('level') not in ('', None) else None
    fused = [r for r in rows if r['p']]
    same = sum(1 for r in fused if int(r['p']['level']) == r['score'])
    print('%d attempts, %d reach the fused decision (%d genuine); rebuilt level = reported score for %d (%.1f %%)' % (
        len(rows), len(fused), sum(1 for r in fused if r['genuine']), same, 100.0 * same / max(1, len(fused))))

    def rule(column):
        return lambda r: int(r['p'][column]) if r['p'] else r['score']

    rules = [('the deepest stage\'s pose (rebuilt)', rule('level')), ('as reported', lambda r: r['score'])]
    for o in OPTIONS:
        for when, label in (('', 'always'), ('_3000', 'below 3000'), ('_2000', 'below 2000')):
            rules.append(('%s, %s' % (NAMES[o], label), rule(o + when)))
    rules.append(('the stage before the deepest alone', rule('before_only')))
    genuine = [r for r in rows if r['genuine']]
    impostor = [r for r in rows if not r['genuine']]
    print('%d genuine, %d impostor attempts\n' % (len(genuine), len(impostor)))
    print('| pose of the correlation | FRR at FAR 1e-3 | FRR at the strictest point | second poses taken (genuine / impostor) |')
    print('|---|---|---|---|')
    for name, f in rules:
        g = [f(r) if r['ok'] else -math.inf for r in genuine]
        i = [f(r) for r in impostor]
        a, na, _ = frr_at(g, i, 1e-3)
        b, nb, _ = frr_at(g, i, 0.0)
        taken = ''
        for o in OPTIONS:
            for when, below in (('', 65536), ('_3000', 3000), ('_2000', 2000)):
                if name.startswith(NAMES[o]) and name.endswith({'': 'always', '_3000': 'below 3000',
                                                                 '_2000': 'below 2000'}[when]):
                    tg = sum(1 for r in genuine if r['p'] and int(r['p']['deepest']) < below)
                    ti = sum(1 for r in impostor if r['p'] and int(r['p']['deepest']) < below)
                    taken = '%d / %d' % (tg, ti)
        print('| %s | %.1f %% (%d) | %.1f %% (%d) | %s |' % (name, a, na, b, nb, taken))
    if args.details:
        g = [rule('level')(r) if r['ok'] else -math.inf for r in genuine]
        _, _, top = frr_at(g, [rule('level')(r) for r in impostor], 0.0)
        print('\ngenuine attempts rejected at the strictest point (%d): probe finger status score [taken '
              'deepest:before:wide:link:link3:full]' % top)
        for r, s in zip(genuine, g):
            if s <= top:
                print(r['probe'], r['finger'], r['status'], r['score'], r['p']['taken'] if r['p'] else '-')


if __name__ == '__main__':
    try:
        sys.exit(main())
    except (KeyError, ValueError, TypeError) as e:
        # A file that is not fp_calibrate's attempts or poses file, or a
        # line of one that cannot be read.
        sys.exit('pose_rescue.py: the attempts or poses file cannot be read (%r)' % (e,))

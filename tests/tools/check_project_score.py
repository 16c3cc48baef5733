#!/usr/bin/env python3
"""Checks which the project's score of an fp_eval run the diagnosis
scripts say it is (tools/diagnose/project_score.py): a table of runs
(summary.json's "ridge_part" and chip, the attempts file's header, a
summary beside the attempts file, named, missing or broken), each judged as
real_folds.py judges a kept run (its check_ridge_part accepts the fused
list's run exactly where the scripts say fused, and the unfused list's
where they say not fused); then poc_check.py report on one small run of
each kind: the line above the figures, the rows that count the ridge
evidence twice named on a fused run (and where it is not known), the
figures themselves the same on every kind.
"""
import csv
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DIAGNOSE = os.path.join(HERE, '..', '..', 'tools', 'diagnose')
sys.path.insert(0, DIAGNOSE)
import project_score  # noqa: E402
import real_folds  # noqa: E402  (found by project_score's path)

HEADER = ['probe', 'finger', 'kind', 'status', 'score']
NEW = HEADER + ['quality', 'poor', 'ms']
OLD = HEADER + ['ms']
FUSED, NOT_FUSED, NOT_KNOWN = project_score.FUSED, project_score.NOT_FUSED, project_score.NOT_KNOWN

# summary.json (None: none beside the attempts file), the attempts' header,
# the kind, words of the line.
CASES = [
    ({'chip': '0x0415'}, NEW, FUSED, ["0x0415's default", 'with part R']),
    ({'chip': '0x0423', 'ridge_part': 'off'}, NEW, NOT_FUSED, ['--ridge-part off', 'without part R']),
    ({'chip': '0x0422', 'ridge_part': 'off'}, OLD, NOT_FUSED, ['--ridge-part off']),
    ({'chip': '0x0423', 'ridge_part': 'on'}, OLD, FUSED, ['--ridge-part on']),
    # A chip outside real_folds.py's CHIPS: the part alone fuses nothing, and
    # its default is not known here (0x0418 runs 0x0415's configuration,
    # whose deepest stage fuses).
    ({'chip': '0x0418', 'ridge_part': 'on'}, NEW, NOT_KNOWN, ['--ridge-part on', '0x0418']),
    ({'chip': '0x0418', 'ridge_part': 'off'}, OLD, NOT_FUSED, ['--ridge-part off']),
    ({'chip': '0x0418'}, NEW, NOT_KNOWN, ["0x0418's default"]),
    ({'chip': '0x0418'}, OLD, NOT_KNOWN, ["0x0418's default"]),
    ({'ridge_part': 'on'}, NEW, NOT_KNOWN, ['--ridge-part on']),
    # Before every chip fused an fp_eval run wrote no quality column and
    # recorded no --ridge-part: its library may not have fused yet.
    ({'chip': '0x0415'}, OLD, NOT_KNOWN, ['older than', '"quality"', '0x0415']),
    ({'chip': '0x0422'}, OLD, NOT_KNOWN, ['older than']),
    ({}, NEW, NOT_KNOWN, ['names no chip']),
    ({'ridge_part': 'off'}, NEW, NOT_FUSED, ['--ridge-part off']),
    (None, NEW, NOT_KNOWN, ['no summary.json beside', '--summary']),
]
# summary.json's text, and words of the error.
BROKEN = [
    (json.dumps({'chip': '0x0415', 'ridge_part': 'yes'}), ['"ridge_part": "yes"', 'on or off']),
    (json.dumps({'chip': '0x0415', 'ridge_part': True}), ['"ridge_part": true']),
    (json.dumps({'chip': 1045}), ['"chip": 1045']),
    (json.dumps(['0x0415']), ['not an object']),
    ('{"chip": "0x04', ["not fp_eval's summary.json"]),
    ('\xff\xfe', ["not fp_eval's summary.json"]),
]

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def run_folder(parent, summary, header=NEW, rows=(), text=None):
    folder = tempfile.mkdtemp(dir=parent)
    with open(os.path.join(folder, 'attempts.csv'), 'w', newline='') as f:
        w = csv.writer(f)
        w.writerow(header)
        for r in rows:
            w.writerow(list(r) + [90, 0, 1.0][:len(header) - len(HEADER)])
    if text is not None:
        with open(os.path.join(folder, 'summary.json'), 'w', encoding='latin-1') as f:
            f.write(text)
    elif summary is not None:
        with open(os.path.join(folder, 'summary.json'), 'w') as f:
            json.dump(summary, f)
    return folder


def judgement(tmp):
    for summary, header, want, words in CASES:
        folder = run_folder(tmp, summary, header)
        attempts = os.path.join(folder, 'attempts.csv')
        got, what = project_score.kind(attempts)
        case = '%s, %s' % (json.dumps(summary), 'quality' in header and 'new header' or 'old header')
        check(got is want and all(w in what for w in words), 'kind of %s: %r %r, want %r %s' % (
            case, got, what, want, words))
        # real_folds.py's judgement of the same run as a kept one.
        chip = (summary or {}).get('chip')
        if summary is not None and chip in dict(real_folds.CHIPS):
            fused_list = dict(real_folds.CHIPS)[chip]
            accepted = {}
            for listname in (fused_list, fused_list[:-len('_ridge')]):
                try:
                    real_folds.check_ridge_part(summary, chip, listname, folder)
                    accepted[listname] = True
                except real_folds.InputError:
                    accepted[listname] = False
            check(accepted[fused_list] == (got is FUSED) and accepted[fused_list[:-len('_ridge')]] == (got is NOT_FUSED),
                  'kind of %s: %r where real_folds accepts %s' % (case, got, accepted))
    # A summary named elsewhere (an attempts file cut from fp_eval's, its
    # summary in the run's folder) is read; one named but missing is an error.
    run = run_folder(tmp, {'chip': '0x0423', 'ridge_part': 'off'})
    cut = run_folder(tmp, None)
    got, what = project_score.kind(os.path.join(cut, 'attempts.csv'), os.path.join(run, 'summary.json'))
    check(got is NOT_FUSED and os.path.join(run, 'summary.json') not in what, 'named summary: %r %r' % (got, what))
    for path in (os.path.join(cut, 'summary.json'), os.path.join(run, 'missing', 'summary.json')):
        try:
            project_score.kind(os.path.join(cut, 'attempts.csv'), path)
            failures.append('named summary %s that is not there: no error' % path)
        except ValueError as e:
            check(path in str(e) and 'cannot be read' in str(e), 'named summary %s missing: %s' % (path, e))
    for text, words in BROKEN:
        folder = run_folder(tmp, None, text=text)
        try:
            got = project_score.kind(os.path.join(folder, 'attempts.csv'))
            failures.append('summary %r: no error (%r)' % (text, got))
        except ValueError as e:
            check(os.path.join(folder, 'summary.json') in str(e) and all(w in str(e) for w in words),
                  'summary %r: %s, want %s' % (text, e, words))


# probe, finger, kind, status, project score, ridge single: two print sets
# (fingers 1x and 2x), genuine and impostor attempts of each.
ROWS = [('11_5', '11', 'genuine', 'ok', 5, 30), ('12_5', '12', 'genuine', 'ok', 0, 40),
        ('11_7', '11', 'genuine', 'ok', 3, 25), ('21_5', '21', 'genuine', 'ok', 6, 12),
        ('22_5', '22', 'genuine', 'ok', 3, 25), ('11_5', '12', 'impostor', 'ok', 2, 10),
        ('12_5', '11', 'impostor', 'ok', 0, 20), ('21_5', '22', 'impostor', 'ok', 4, 10),
        ('22_5', '21', 'impostor', 'ok', 0, 30), ('22_6', '21', 'impostor', 'ok', 1, 5)]


def script(name, *args):
    return subprocess.run([sys.executable, os.path.join(DIAGNOSE, name)] + list(args), capture_output=True, text=True)


def table(out):
    return [ln for ln in out.splitlines() if ln.startswith('|')]


def scripts(tmp):
    kinds = {'fused': {'chip': '0x0415'}, 'not fused': {'chip': '0x0415', 'ridge_part': 'off'}, 'not known': None}
    lines = {'fused': "the project's score: the deepest stage's fused", 'not fused':
             "the project's score: the deepest stage's own, not fused", 'not known': "the project's score: not known"}
    tables = {}
    for label, summary in kinds.items():
        folder = run_folder(tmp, summary, rows=[r[:5] for r in ROWS])
        attempts = os.path.join(folder, 'attempts.csv')
        paths = {n: os.path.join(folder, n + '.csv') for n in ('ridge', 'corpus', 'calibrate')}
        with open(paths['ridge'], 'w', newline='') as f:
            w = csv.writer(f)
            w.writerow(['probe', 'finger', 'kind', 'single', 'union'])
            w.writerows([r[0], r[1], r[2], r[5], r[5] // 2] for r in ROWS)
        with open(paths['corpus'], 'w', newline='') as f:
            w = csv.writer(f)
            w.writerow(['finger', 'impression', 'set'])
            w.writerows([finger, 1, finger[0]] for finger in ('11', '12', '21', '22'))
        with open(paths['calibrate'], 'w', newline='') as f:
            w = csv.writer(f)
            w.writerow(['probe', 'finger', 'kind', 'status', 'score', 'n', 'evidence_1', 'evidence_3', 'evidence_all',
                        'level_all', 'templates', 'score_1', 'top', 'after'])
            for r in ROWS:
                w.writerow(list(r[:5]) + ([1, r[5], r[5], r[5], r[4], '9:%d' % r[5], r[4], 1, 0] if r[4] else [''] * 9))
        runs = {'poc_check.py report': script('poc_check.py', 'report', '--attempts', attempts, '--ridge',
                                              paths['ridge'])}
        for name, r in runs.items():
            out = r.stdout.splitlines()
            check(r.returncode == 0 and not r.stderr, '%s, %s: exit %d, %s' % (name, label, r.returncode, r.stderr))
            check(len(out) > 1 and out[1].startswith(lines[label]), '%s, %s: second line %r, want %r' % (
                name, label, out[1:2], lines[label]))
            # The rows that add the ridge correlation once more are named
            # where the run fuses (or may), not on a run without the part.
            twice = [ln for ln in out if 'count the ridge evidence twice' in ln]
            check(len(twice) == (label != 'not fused') and (
                not twice or twice[0].startswith('where it is fused') == (label == 'not known')),
                '%s, %s: %r' % (name, label, twice))
            tables.setdefault(name, set()).add(tuple(table(r.stdout)))
    for name, seen in tables.items():
        check(len(seen) == 1 and all(seen), '%s: the figures differ by the kind of run' % name)
    # A summary that says something else is refused, naming it.
    folder = run_folder(tmp, {'chip': '0x0415', 'ridge_part': 'maybe'}, rows=[r[:5] for r in ROWS])
    attempts = os.path.join(folder, 'attempts.csv')
    ridge = os.path.join(folder, 'ridge.csv')
    with open(ridge, 'w') as f:
        f.write('probe,finger,kind,single,union\n' + ''.join('%s,%s,%s,%d,0\n' % (r[0], r[1], r[2], r[5]) for r in ROWS))
    for name, args in (('poc_check.py', ['report']),):
        r = script(name, *(args + ['--attempts', attempts, '--ridge', ridge]))
        check(r.returncode == 1 and not r.stdout and r.stderr.startswith(name + ': ') and '"maybe"' in r.stderr,
              '%s on a summary of "ridge_part": "maybe": exit %d, %r' % (name, r.returncode, r.stderr))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        judgement(tmp)
        scripts(tmp)
    print('\n'.join(['FAIL ' + f for f in failures] + ['%d failures' % len(failures)]))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())

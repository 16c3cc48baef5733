#!/usr/bin/python3
"""Where the real genuine rejects end, and how much of them the real
impostors measured here demand (separation) against what the deep levels'
map adds (calibration), on the attempts real_folds.py leaves.

  misses.py --work W --ratios tools/calibrate/data/real-tail-ratios.txt
            [--chips 0x0415,...] [--levels 14] [--json FILE]

W holds fp_eval's runs over the real cut as real_folds.py leaves them
(W/eval-CHIP, fp_eval --impostors-from-enrolment with 16 touches offered,
the library as built); the ratios file must be the one the library was built
with (the scores are undone through its map). Nothing is run: this reads.

Held-out, as real_folds.py reads them: every set is held out once and its
attempts among its own fingers are read at its fold's tables. For each level
asked (and the chip's own verification level) the genuine rejects are
counted by where they end (the capture gate, a stage's reject before the
deepest stage, the deepest stage's decision scoring too low), by set and by
identification's own rating of the probe (fp_eval's poor column: "-" where
the capture gate stopped the touch). For those the deepest stage decides,
how far below the level they score, as the level they still pass, and
where they sit against the held-out impostors that reach the same decision
(their 99th percentile and maximum, the same tables).

Separation against calibration (in-sample, the built tables' score, whose
order the folds' maps keep within a set): the FRR at the threshold that
admits the real impostor attempts' own share equal to a level's stated
rate (the impostor score ranked floor(F n) from the top), and at the
strictest point (above every impostor attempt), on the attempts among each
set's own fingers (those the map learns on and the held-out figures judge)
and on all attempts (across sets too), beside the held-out FRR at the level.
A level whose stated rate times the attempts is below one is cut at the
strictest point: nothing measured here goes deeper. The held-out FRR less
the in-sample one at the same real rate is what the tables add by stating
the level stricter than these impostors ask; the in-sample FRR is genuine
scores lying inside the impostors' range. Per set the same against its own
1,800 or so impostor attempts (its FRR over its own 40 or so genuine ones).
"""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'calibrate'))
import real_folds  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'common'))
from fp_tool_args import (BOARD_CHIPS, InputError, ToolParser, chip_set, percent, read_csv, ready_file,  # noqa: E402
                          run, write_json)
from set_folds import frr_at  # noqa: E402

SEPARATION_LEVELS = (8, 9, 12)
# Levels whose held-out impostor passes each set's line shows.
PASS_LEVELS = (5, 6, 7, 8, 9)


def ending(row, deepest):
    """Where an attempt ended: 'gate' (the capture gate or no template),
    'error', 'stage k' (the last stage it reached, before the deepest) or
    'deepest'."""
    if row['status'] in ('fta-gate', 'fta-template'):
        return 'gate'
    if row['status'] != 'ok':
        return 'error'
    reached = [s for s in range(deepest + 1) if row.get('stage_%d' % s, '') != '']
    last = max(reached) if reached else -1
    return 'deepest' if last == deepest else 'stage %d' % last


def rating(row):
    if row.get('poor', '') == '':
        return '-'
    return 'poor' if row['poor'] == '1' else 'not poor'


def level_passed(score, scale):
    """The deepest level a score passes (0: none)."""
    passed = [lv for lv in real_folds.LEVELS if score > scale[lv]]
    return max(passed) if passed else 0


def percentile(values, p):
    """The value at share p of the ascending list (nearest rank)."""
    v = sorted(values)
    return v[min(len(v) - 1, max(0, int(math.ceil(p * len(v))) - 1))]


def load(work, chip, ratios):
    """fp_eval's run of a chip, its built map, the folds' maps, and every
    attempt as a dict with its set, held-out score (None outside the held-out
    attempts) and where it ended."""
    listname = dict(real_folds.CHIPS)[chip]
    out = os.path.join(work, 'eval-%s' % chip)
    summary, attempts = real_folds.read_eval(out)
    rows = read_csv(os.path.join(out, 'attempts.csv'))
    if len(rows) != len(attempts) or (rows and 'poor' not in rows[0]):
        raise InputError('%s/attempts.csv has no poor column (an fp_eval of before it): run it again' % out)
    if 'stages' not in summary or not isinstance(summary['stages'], list):
        raise InputError("%s/summary.json: not fp_eval's summary.json (no stages)" % out)
    if listname not in ratios:
        raise InputError('the ratios file has no map of list %s, which %s decides with' % (listname, chip))
    built = ratios[listname]
    board = built.board if isinstance(built, real_folds.Stricter) else None
    scale = real_folds.level_scale(summary)
    folds = {k: m.with_board(board) for k, (m, _, _) in real_folds.fold_maps(attempts, scale, built).items()}
    deepest = len(summary['stages']) - 1
    for row, a in zip(rows, attempts):
        row.update({'set': a[0], 'own_set': a[0] == a[1], 'genuine': a[2], 'n': a[3], 'held': None,
                    'end': ending(row, deepest)})
    for i, score in real_folds.held_out(attempts, built, folds):
        rows[i]['held'] = score
    return {'chip': chip, 'list': listname, 'summary': summary, 'scale': scale, 'rows': rows,
            'deepest': deepest, 'verify': summary['verify_level']}


def rejects(run, level):
    """The held-out genuine rejects at a level, and the held-out genuine
    attempts."""
    t = run['scale'][level]
    gen = [r for r in run['rows'] if r['genuine'] and r['held'] is not None]
    return [r for r in gen if r['held'] <= t], gen


def where(run, level):
    """Held-out rejects at a level by where they end, set and rating, and
    the deepest stage's rejects against its impostors."""
    miss, gen = rejects(run, level)
    t = run['scale'][level]
    scale = run['scale']
    by_end, by_set, by_rating = {}, {}, {}
    for r in miss:
        by_end[r['end']] = by_end.get(r['end'], 0) + 1
        s = by_set.setdefault(r['set'], {'rejects': 0, 'attempts': 0, 'end': {}})
        s['rejects'] += 1
        s['end'][r['end']] = s['end'].get(r['end'], 0) + 1
        g = by_rating.setdefault(rating(r), {})
        g[r['end']] = g.get(r['end'], 0) + 1
    for r in gen:
        by_set.setdefault(r['set'], {'rejects': 0, 'attempts': 0, 'end': {}})['attempts'] += 1
    rated = {}
    for r in gen:
        rated.setdefault(rating(r), [0, 0])[0] += 1
        rated[rating(r)][1] += r in miss
    imp = [r['held'] for r in run['rows'] if not r['genuine'] and r['held'] is not None and r['end'] == 'deepest']
    p99, top = (percentile(imp, 0.99), max(imp)) if imp else (None, None)
    deep = [r['held'] for r in miss if r['end'] == 'deepest']
    passed = {}
    for s in deep:
        lv = level_passed(s, scale)
        passed[lv] = passed.get(lv, 0) + 1
    # How far below the level: the decades of stated rate between the score
    # and the level's threshold (2048 on the scale is a factor of 2).
    short = sorted((t - s) * math.log10(2.0) / 2048.0 for s in deep)
    return {
        'level': level, 'rejects': len(miss), 'attempts': len(gen), 'by_end': by_end, 'by_set': by_set,
        'by_rating': by_rating, 'rated': rated,
        'deepest': {'rejects': len(deep), 'passed': passed,
                    'decades_below': {'p25': percentile(short, 0.25), 'median': percentile(short, 0.5),
                                      'p75': percentile(short, 0.75)} if short else None,
                    'impostors': len(imp), 'impostor_p99': p99, 'impostor_max': top,
                    'impostor_p99_level': level_passed(p99, scale) if imp else None,
                    'impostor_max_level': level_passed(top, scale) if imp else None,
                    'at_or_below_p99': sum(1 for s in deep if imp and s <= p99),
                    'above_p99_to_max': sum(1 for s in deep if imp and p99 < s <= top),
                    'above_max': sum(1 for s in deep if imp and s > top)},
    }


def separation(run, levels, sets=None):
    """In-sample FRR at the real impostors' own rate of each level and at the
    strictest point, beside the held-out FRR at the level (of `sets`, all
    when None)."""
    rows = [r for r in run['rows'] if sets is None or r['set'] in sets]
    genuine = [r for r in rows if r['genuine']]
    gen = [r['n'] for r in genuine]
    held = [r['held'] for r in rows if r['genuine'] and r['held'] is not None]
    out = []
    for among, imp in (('own set', [r['n'] for r in rows if not r['genuine'] and r['own_set']]),
                       ('all', [r['n'] for r in rows if not r['genuine']])):
        for level in list(levels) + ['strictest']:
            far = 0.0 if level == 'strictest' else real_folds.stated(run['scale'][level])
            cut = far * len(imp) < 1.0
            pct, count, threshold = frr_at(gen, imp, 0.0 if cut else far)
            ends = {}
            for r in genuine:
                if r['n'] <= threshold:
                    ends[r['end']] = ends.get(r['end'], 0) + 1
            entry = {'among': among, 'level': level, 'impostors': len(imp), 'far': far, 'at_strictest': cut,
                     'frr': pct, 'rejects': count, 'genuine': len(gen), 'by_end': ends,
                     'threshold_level': level_passed(threshold, run['scale']) if threshold != -math.inf else None}
            if level != 'strictest':
                t = run['scale'][level]
                entry['held_out_rejects'] = sum(1 for s in held if s <= t)
                entry['held_out'] = len(held)
            out.append(entry)
    return out


def impostor_passes(run, k):
    """The held-out impostor attempts of set k passing each of PASS_LEVELS,
    as (level, count, expected at the stated rate)."""
    imp = [r['held'] for r in run['rows'] if not r['genuine'] and r['held'] is not None and r['set'] == k]
    return [(lv, sum(1 for s in imp if s > run['scale'][lv]), real_folds.stated(run['scale'][lv]) * len(imp))
            for lv in PASS_LEVELS]


def pct(a, b):
    return '%s (%d)' % (percent(a / b), a) if b else '-'


def report(run, levels):
    lines = ['## %s (%s): held-out genuine rejects' % (run['chip'], run['list'])]
    deepest = 'deepest'
    ends = ['gate'] + ['stage %d' % s for s in range(run['deepest'])] + [deepest, 'error']
    names = {'gate': 'capture gate', deepest: 'stage %d, the deepest: scores too low' % run['deepest']}
    figs = {}
    for level in sorted(set(levels) | {run['verify']}):
        w = where(run, level)
        figs[level] = w
        lines.append('\nlevel %d: %d rejects of %d held-out genuine attempts' % (level, w['rejects'], w['attempts']))
        lines.append('| ends at | all | ' + ' | '.join(
            real_folds.REAL_SETS[k - 1][0] for k in sorted(w['by_set'])) + ' | probe poor | not poor | no rating |')
        lines.append('|---' * (5 + len(w['by_set'])) + '|')
        for e in ends:
            if not any(e in d for d in [w['by_end']]):
                continue
            cells = [names.get(e, e + "'s reject"), str(w['by_end'].get(e, 0))]
            cells += [str(w['by_set'][k]['end'].get(e, 0)) for k in sorted(w['by_set'])]
            cells += [str(w['by_rating'].get(g, {}).get(e, 0)) for g in ('poor', 'not poor', '-')]
            lines.append('| ' + ' | '.join(cells) + ' |')
        lines.append('| rejects / attempts | %d / %d | ' % (w['rejects'], w['attempts']) + ' | '.join(
            '%d / %d' % (w['by_set'][k]['rejects'], w['by_set'][k]['attempts']) for k in sorted(w['by_set'])) +
            ' | ' + ' | '.join('%d / %d' % (w['rated'].get(g, [0, 0])[1], w['rated'].get(g, [0, 0])[0])
                               for g in ('poor', 'not poor', '-')) + ' |')
        d = w['deepest']
        if d['rejects']:
            lines.append('deepest stage\'s rejects (%d): deepest level passed (level: rejects) %s; below the level by %.2f / %.2f / '
                         '%.2f decades of stated rate (quartiles); held-out impostors reaching it: %d, 99th '
                         'percentile passes level %d, maximum level %d; rejects at or below their p99 %d, above it '
                         'up to their maximum %d, above their maximum %d' % (
                             d['rejects'], ', '.join('%d: %d' % (k, v) for k, v in sorted(d['passed'].items())),
                             d['decades_below']['p25'], d['decades_below']['median'], d['decades_below']['p75'],
                             d['impostors'], d['impostor_p99_level'], d['impostor_max_level'],
                             d['at_or_below_p99'], d['above_p99_to_max'], d['above_max']))
    lines.append('\nseparation against calibration (in-sample FRR at the real impostors\' own rate; held-out FRR '
                 'at the level):')
    lines.append('| impostors | rate of | impostor attempts | cut at built level | in-sample FRR | of which gate / '
                 'earlier stage / deepest | held-out FRR at the level |')
    lines.append('|---|---|---|---|---|---|---|')
    sep = separation(run, sorted(set(SEPARATION_LEVELS) | set(levels)))
    for e in sep:
        lines.append('| %s | %s | %d | %s | %s | %s | %s |' % (
            e['among'], 'level %d%s' % (e['level'], ' (at the strictest point)' if e['at_strictest'] else '')
            if e['level'] != 'strictest' else 'strictest point', e['impostors'],
            e['threshold_level'] if e['threshold_level'] is not None else '-',
            pct(e['rejects'], e['genuine']), '%d / %d / %d' % (
                e['by_end'].get('gate', 0) + e['by_end'].get('error', 0),
                sum(v for k, v in e['by_end'].items() if k.startswith('stage')), e['by_end'].get('deepest', 0)),
            pct(e['held_out_rejects'], e['held_out']) if 'held_out' in e else '-'))
    per_set = {}
    for k in range(1, len(real_folds.REAL_SETS) + 1):
        per_set[k] = separation(run, sorted(set(SEPARATION_LEVELS) | set(levels)), {k})
        cells = ['%s%s: %s' % (e['level'], '*' if e['at_strictest'] and e['level'] != 'strictest' else '',
                               pct(e['rejects'], e['genuine']))
                 for e in per_set[k] if e['among'] == 'own set']
        held = ['%s: %s' % (e['level'], pct(e['held_out_rejects'], e['held_out']))
                for e in per_set[k] if e['among'] == 'own set' and 'held_out' in e]
        passes = impostor_passes(run, k)
        lines.append('%s: in-sample FRR at the real rate of each level among its own %d impostor attempts (* at '
                     'the strictest point) %s; held-out FRR %s; held-out impostors passing levels %d-%d (expected at '
                     'the stated rate): %s' % (
                         real_folds.REAL_SETS[k - 1][0], per_set[k][0]['impostors'], ', '.join(cells), ', '.join(held),
                         PASS_LEVELS[0], PASS_LEVELS[-1],
                         ', '.join('%d (%.1f)' % (n, e) for _, n, e in passes)))
    return '\n'.join(lines), {'chip': run['chip'], 'list': run['list'], 'where': figs, 'separation': sep,
                              'separation_per_set': per_set}


OUTPUTS = [
    ('stdout', 'per chip: the genuine rejects by where they end, by set and by rating; the deepest stage\'s rejects '
               'against\nthe held-out impostors; separation against calibration (rates in percent, four significant '
               'digits)'),
    ('--json FILE', 'the same figures per chip: chip, list, where {level: ...}, separation, separation_per_set '
                    '(rates as fractions,\nnull where nothing was measured)'),
]


def main():
    ap = ToolParser('misses.py', __doc__, outputs=OUTPUTS)
    known = [c for c in BOARD_CHIPS if '0x%04x' % c[0] in dict(real_folds.CHIPS)]
    ap.option('--work', required=True, help="real_folds.py's work folder (W/eval-CHIP)")
    ap.option('--ratios', required=True, help='the tail ratios file the library was built with (it must exist and '
                                              'parse)')
    ap.option('--chips', kind=chip_set(known), default=[c for c, _ in real_folds.CHIPS],
              help='the chips, comma-separated (default %s; 0x415 is 0x0415)' % ','.join(c for c, _ in real_folds.CHIPS))
    ap.option('--levels', kind=levels_list, default=[14], help='levels 1 to 27 to decompose, comma-separated '
                                                              '(default 14; the own level is added)')
    ap.option('--json', help='the figures as JSON (a file; its folder is made)')
    args = ap.parse()
    levels = args.levels
    if args.json:
        # Tried before the reading, as the other tools try their outputs.
        ready_file(args.json)
    chips = args.chips
    for c in chips:
        if not os.path.exists(os.path.join(args.work, 'eval-%s' % c, 'attempts.csv')):
            raise InputError('%s holds no eval-%s/attempts.csv (real_folds.py leaves it)' % (args.work, c))
    ratios = real_folds.read_ratios(args.ratios)
    everything = []
    for c in chips:
        text, fig = report(load(args.work, c, ratios), levels)
        print(text + '\n')
        everything.append(fig)
    if args.json:
        write_json(args.json, everything)
    return 0


def levels_list(v):
    try:
        levels = sorted({int(x) for x in v.split(',')})
    except ValueError:
        levels = []
    if not levels or not all(1 <= lv <= 27 for lv in levels):
        raise ValueError('levels 1 to 27, comma-separated')
    return levels


if __name__ == '__main__':
    sys.exit(run('misses.py', main))

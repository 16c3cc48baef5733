#!/usr/bin/env python3
"""Checks real_folds.py's tail map without real prints: the map and its
inverse as fp_calibrate takes them, the map learned back from impostor scores
drawn from a known one (the slope read off the counts, the ratio one
standard error of the count above them), a constant map where the excess
does not grow, a ratio below 1 where real impostors pass less often, an
excess that falls followed down to the deepest measured level and held
there, no point from a level near the share of the attempts that score
at all (what the stages before the decision let through), the ratios file's
lines of three and four numbers read as before,
a board map beside a list's taken at the larger rate, the attempts a map
learns on, and the fold reading of a score."""
import json
import math
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'calibrate'))
import real_folds as rf  # noqa: E402

LEVELS = range(1, 28)


def scale():
    # The level scale: level L at 2048 log2(1 / FAR(L)), FAR(3k) = 10^-k.
    return {lv: round(2048 * math.log2(10 ** (lv / 3.0))) for lv in LEVELS}


def scores_of(true, built, n):
    """n impostor scores whose real survival is exactly `true` of the corpus
    rate, as the built tables state it (evenly spaced quantiles)."""
    out = []
    for i in range(n):
        u = (i + 0.5) / n  # the real share above this score
        p = true.corpus(u)                      # the corpus rate there
        stated = built.real(p)                  # what the built tables state
        out.append(-2048.0 * math.log2(stated))
    return out


def main():
    # The map and its inverse, continuous at the pivot, as written to the file.
    m = rf.TailMap(4.0, 0.3, 0.01)
    for p in (0.5, 0.02, 0.01, 1e-3, 1e-6, 1e-12):
        want = min(1.0, 4.0 * p) if p >= 0.01 else 4.0 * 0.01 * (p / 0.01) ** 0.7
        assert abs(m.real(p) - want) <= 1e-12 * max(want, 1e-300), (p, m.real(p), want)
        if m.real(p) < 1.0:
            assert abs(m.corpus(m.real(p)) - p) <= 1e-9 * p, (p, m.corpus(m.real(p)))
    assert m.line() == '4 0.300 0.01' and rf.TailMap(2.5).line() == '2.5' and rf.TailMap(0.2453).line() == '0.2453'

    # A falling map held below its deepest measured rate: the power down to
    # hold, then p times the multiple of the fitted rate the power reaches at
    # hold (a plain computation of each piece), continuous, monotone, and
    # undone by corpus().
    h = rf.TailMap(0.3, -0.4, 0.1, 0.002)
    at_hold = 0.3 * 0.1 * (0.002 / 0.1) ** 1.4 / 0.002
    for p in (0.5, 0.1, 0.05, 0.002, 1e-3, 1e-6, 1e-12):
        want = 0.3 * p if p >= 0.1 else 0.3 * 0.1 * (p / 0.1) ** 1.4 if p >= 0.002 else at_hold * p
        assert abs(h.real(p) - want) <= 1e-12 * want, (p, h.real(p), want)
        assert abs(h.corpus(h.real(p)) - p) <= 1e-9 * p, (p, h.corpus(h.real(p)))
    assert abs(h.real(0.002 * (1 - 1e-12)) - h.real(0.002)) <= 1e-9 * h.real(0.002)
    assert h.line() == '0.3 -0.400 0.1 0.002', h.line()

    # The ratios file: lines of one, three and four numbers; the older two
    # read exactly as before (no hold), comments and blank lines skipped.
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, 'ratios.txt')
        with open(path, 'w') as f:
            f.write('# learned\nvyn_6 2.746 0.207 0.01107\ntarro_7 1\n\ntarro_9_ridge 0.2336 -0.379 0.1619 0.02983\n')
        read = rf.read_ratios(path)
    assert vars(read['vyn_6']) == {'ratio': 2.746, 'slope': 0.207, 'pivot': 0.01107, 'hold': 0.0}, vars(read['vyn_6'])
    assert vars(read['tarro_7']) == {'ratio': 1.0, 'slope': 0.0, 'pivot': 1.0, 'hold': 0.0}
    assert vars(read['tarro_9_ridge']) == {'ratio': 0.2336, 'slope': -0.379, 'pivot': 0.1619, 'hold': 0.02983}
    for p in (0.2, 0.01107, 1e-4, 1e-9):
        want = 2.746 * p if p >= 0.01107 else 2.746 * 0.01107 * (p / 0.01107) ** 0.793
        assert abs(read['vyn_6'].real(p) - want) <= 1e-12 * want, p

    # A board map beside a list's (a line "list board ..." on either side of
    # the list's line): every rate the larger of the two maps', and its
    # inverse the smaller corpus rate, as a plain max / min of the pieces.
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, 'ratios.txt')
        with open(path, 'w') as f:
            f.write('tarro_7_ridge board 0.4145 -0.129 0.07749 0.0007671\ntarro_7_ridge 0.2519 -0.498 0.1005 0.0205\n'
                    'vyn_6_ridge 0.2117 -0.900 0.109 0.03309\nvyn_6 board 0.5\n')
        both = rf.read_ratios(path)
    real, board = rf.TailMap(0.2519, -0.498, 0.1005, 0.0205), rf.TailMap(0.4145, -0.129, 0.07749, 0.0007671)
    m = both['tarro_7_ridge']
    assert vars(m.own) == vars(real) and vars(m.board) == vars(board), m
    assert isinstance(both['vyn_6_ridge'], rf.TailMap) and 'vyn_6' not in both  # a board of no list names nothing
    for p in (0.5, 0.1, 0.05, 0.0205, 1e-3, 5e-4, 1e-6, 1e-9):
        want = max(real.real(p), board.real(p))
        assert m.real(p) == want, (p, m.real(p), want)
        assert abs(m.corpus(want) - p) <= 1e-9 * p, (p, m.corpus(want))
    # It binds where the board's rate is the larger; a board map below the
    # real one everywhere does not, and the list keeps its real map alone.
    assert m.binds() and not rf.TailMap(0.3).with_board(rf.TailMap(0.2)).binds()
    assert rf.TailMap(0.3).with_board(None).line() == '0.3'
    # Held-out figures read with a board map the built tables lack are not
    # the shipped ones, and the report says so; a built list that carries
    # its board map, or no binding board map, reads as shipped.
    assert 'not the shipped figures' in rf.board_note(rf.TailMap(0.2), rf.TailMap(0.05))
    assert rf.board_note(m, board) == '' and rf.board_note(rf.TailMap(0.2), None) == ''
    # Built tables that carry a board map read otherwise (another one learned
    # in its place, or none where it no longer binds) are not shipped either.
    assert 'not the shipped figures' in rf.board_note(m, rf.TailMap(0.416, -0.134, 0.0751, 0.000775))
    assert 'not the shipped figures' in rf.board_note(m, None)
    # A score moved by a fold's map with the board beside it (the held-out
    # figures): the stricter of the fold's and the board's rate.
    fold = rf.TailMap(0.3, -0.5, 0.1, 0.02)
    for score in (3000.0, 15000.0, 30000.0):
        want = max(fold.real(real.corpus(2.0 ** (-score / 2048.0))), board.real(real.corpus(2.0 ** (-score / 2048.0))))
        got = 2.0 ** (-rf.moved(score, real, fold.with_board(board)) / 2048.0)
        assert abs(got - want) <= 1e-9 * want, (score, got, want)

    # Learned back: a real tail 5 times the corpus's at 0.01, growing with
    # slope 0.3 below it, measured through tables built with a constant 2.
    built = rf.TailMap(2.0)
    true = rf.TailMap(5.0, 0.3, 0.01)
    n = 200000
    learned, at = rf.map_of(scores_of(true, built, n), scale(), built)
    assert abs(learned.slope - 0.3) < 0.02, learned
    assert 5.0 <= learned.ratio < 5.0 * 1.4, learned  # the count's error above
    for p in (1e-3, 1e-5, 1e-8):
        assert learned.real(p) >= true.real(p) * 0.95, (p, learned.real(p), true.real(p))
    assert at is not None

    # An excess that does not grow gives a constant map.
    flat, _ = rf.map_of(scores_of(rf.TailMap(3.0), built, n), scale(), built)
    assert flat.slope == 0.0 and 3.0 <= flat.ratio < 3.0 * 1.4, flat
    # Tables already right: the ratio stays at least 1.
    same, _ = rf.map_of(scores_of(rf.TailMap(1.0), rf.TailMap(1.0), n), scale(), rf.TailMap(1.0))
    assert same.slope == 0.0 and same.ratio >= 1.0, same
    # Real impostors that pass a quarter as often as the corpus's: a ratio
    # below 1, never below the truth (the count's error above it).
    light, _ = rf.map_of(scores_of(rf.TailMap(0.25), built, n), scale(), built)
    assert light.slope == 0.0 and 0.25 <= light.ratio < 0.25 * 1.4, light

    # An excess that falls towards the deep levels (real impostors pass ever
    # less often than the corpus's, as the fused tables' do): the map follows
    # it, one standard error of the count above it, down to the deepest
    # level the attempts measure (ten expected false accepts), and holds the
    # ratio reached there below it instead of carrying the fall on.
    falling = rf.TailMap(0.3, -0.4, 0.1)
    fell, at = rf.map_of(scores_of(falling, built, n), scale(), built)
    deepest = max(lv for lv in LEVELS if 2.0 ** (-scale()[lv] / 2048.0) * n >= rf.MIN_EXPECTED)
    p_deepest = falling.corpus(2.0 ** (-scale()[deepest] / 2048.0))
    assert -0.4 - 0.03 <= fell.slope < 0.0, fell
    assert 0 < fell.hold < fell.pivot and abs(math.log(fell.hold / p_deepest)) < 0.2, (fell, p_deepest)
    for lv in range(1, deepest + 1):
        p = falling.corpus(2.0 ** (-scale()[lv] / 2048.0))
        assert falling.real(p) <= fell.real(p) <= 1.5 * falling.real(p), (lv, fell.real(p), falling.real(p))
    for p in (p_deepest / 10, p_deepest / 1e4, p_deepest / 1e8):
        # Held: the ratio at the deepest measured rate, not the fall's.
        assert abs(fell.real(p) / p - fell.real(fell.hold) / fell.hold) <= 1e-9 * fell.real(p) / p, p
        assert fell.real(p) >= falling.real(p) * (p_deepest / p) ** 0.35, (p, fell.real(p), falling.real(p))

    # Most attempts rejected before the fused decision (score 0; -1 a touch
    # refused): a shallow level's count is then near all that get through,
    # what the earlier stages pass, and gives the map no point. A fixture
    # worked by hand: tables that state the corpus's rates (map 1), levels of
    # rate 0.5, 0.2 and 0.1 (the deeper ones expect under ten false accepts
    # in 1,000), 300 of 1,000 attempts scoring: 100 at 2^-5, 200 at 2^-4.5.
    # Level 2's point (one standard error below 200 expected: the 186th
    # score, 2^-4.5) asks 0.2 / 2^-4.5 = 4.525, level 3's (the 91st, 2^-5)
    # 0.1 * 32 = 3.2, level 1's (the 478th) is a score of 0, no point. With a
    # scoring share of 0.3 level 2 (0.2 > 0.6 * 0.3) is left out: 3.2.
    def scale_of(rates):
        return {lv: -2048.0 * math.log2(rates.get(lv, 1e-9)) for lv in LEVELS}
    shallow = scale_of({1: 0.5, 2: 0.2, 3: 0.1})
    dropped = [5 * 2048] * 100 + [4.5 * 2048] * 200 + [0] * 690 + [-1] * 10
    one = rf.TailMap(1.0)
    m, at = rf.map_of(dropped, shallow, one)
    assert at == 3 and m.slope == 0.0 and abs(m.ratio - 3.2) <= 1e-9, (vars(m), at)
    factor = rf.SCORING_SHARE_FACTOR
    try:
        # Without the rule level 2 binds at 0.2 * 2^4.5.
        rf.SCORING_SHARE_FACTOR = 1e9
        m, at = rf.map_of(dropped, shallow, one)
        assert at == 2 and abs(m.ratio - 0.2 * 2 ** 4.5) <= 1e-9, (vars(m), at)
        # The slope loses the level's point too: a falling excess of which 7 %
        # scores (level 4's 0.0464 is above 0.6 * 0.07, and in the tail the
        # slope is read off) learns the map the same attempts give when the
        # scale holds no levels 1 to 4 at all, not the one they give with them.
        falls = [s if i < 1400 else 0 for i, s in enumerate(scores_of(rf.TailMap(0.3, -0.4, 0.1), built, 20000))]
        without = {lv: (1e6 if lv <= 4 else n) for lv, n in scale().items()}
        rf.SCORING_SHARE_FACTOR = 1e9
        ref, ref_at = rf.map_of(falls, without, built)
        kept, _ = rf.map_of(falls, scale(), built)
        rf.SCORING_SHARE_FACTOR = factor
        got, got_at = rf.map_of(falls, scale(), built)
        assert vars(got) == vars(ref) and got_at == ref_at and ref.slope < 0.0, (vars(got), vars(ref))
        assert kept.pivot > got.pivot, (vars(kept), vars(got))
        # Where every attempt scores nothing is left out, over the factors
        # one might choose (0.5 .. 0.8): the map is the one learned without
        # the rule.
        for true in (rf.TailMap(5.0, 0.3, 0.01), rf.TailMap(3.0)):
            every = scores_of(true, built, 50000)
            assert min(every) > 0
            rf.SCORING_SHARE_FACTOR = 1e9
            want = rf.map_of(every, scale(), built)
            for f in (0.5, 0.6, 0.7, 0.8):
                rf.SCORING_SHARE_FACTOR = f
                got = rf.map_of(every, scale(), built)
                assert vars(got[0]) == vars(want[0]) and got[1] == want[1], (f, vars(got[0]), vars(want[0]))
    finally:
        rf.SCORING_SHARE_FACTOR = factor

    # A map learns on the impostor attempts among one set's fingers (those
    # the held-out figures judge), of every set but the one held out.
    attempts = [(1, 1, False, 10, '1101', '1102'), (1, 2, False, 20, '1101', '2101'), (2, 2, False, 30, '2101', '2102'),
                (2, 2, True, 40, '2101', '2101'), (3, 3, False, 50, '3101', '3102'), (3, 1, False, 60, '3101', '1101')]
    assert rf.training(attempts) == [10, 30, 50] and rf.training(attempts, 2) == [10, 50]

    # A fold's reading of a score: the rate its own map states for the corpus
    # rate the built map gave that score.
    fold = rf.TailMap(3.0, 0.2, 0.005)
    for score in (100.0, 9000.0, 30000.0, 60000.0):
        moved = rf.moved(score, built, fold)
        want = fold.real(built.corpus(2.0 ** (-score / 2048.0)))
        assert abs(2.0 ** (-moved / 2048.0) - want) <= 1e-9 * want, (score, moved, want)
    assert rf.moved(-1, built, fold) == -1

    # A list without the fusion is measured on fingers enrolled without part
    # 'R' (fp_eval --ridge-part off), its attempts kept apart from the fused
    # list's, and a kept run whose fingers are the other kind is refused.
    with tempfile.TemporaryDirectory() as work:
        tool = os.path.join(work, 'fake_eval')
        with open(tool, 'w') as f:
            f.write('#!%s\nimport json, os, sys\na = sys.argv[1:]\nout = a[a.index("--out") + 1]\n'
                    'os.makedirs(out)\njson.dump({"argv": a, "levels": [{"level": lv, "threshold": 100 * lv} for lv in range(28)], '
                    '"verify_level": 22, "enrolment": {"fte": 0}, "fingers": 0}, '
                    'open(os.path.join(out, "summary.json"), "w"))\n'
                    'open(os.path.join(out, "attempts.csv"), "w").write("probe,finger,kind,score\\n")\n'
                    % sys.executable)
        os.chmod(tool, 0o755)
        args = type('Args', (), {'work': work, 'eval_tool': tool, 'cutter': 'true', 'prints': work, 'jobs': 2})()
        for listname, folder, part in (('tarro_9', 'eval-0x0423-ridge-off', 'off'), ('tarro_9_ridge', 'eval-0x0423', None)):
            summary, _ = rf.run_eval(args, '0x0423', listname)
            ran = summary['argv']
            assert rf.eval_folder(args, '0x0423', listname) == os.path.join(work, folder), listname
            assert ran[ran.index('--out') + 1] == os.path.join(work, folder), (listname, ran)
            assert ran.count('--ridge-part') == (part is not None), (listname, ran)
            assert part is None or ran[ran.index('--ridge-part') + 1] == part, (listname, ran)
        # A kept run is taken for the fingers summary.json's "ridge_part" names,
        # else for the chip's own (part 'R' on every chip of CHIPS, whose
        # deepest stages fuse), the latter only from an fp_eval recent enough
        # to write the column "quality": an older one's run may come from a
        # library that did not fuse yet, and nothing else in it says so.
        header = ['probe', 'finger', 'kind', 'status', 'score'] + ['level_%d' % lv for lv in range(28)] + \
            ['stage_%d' % s for s in range(5)]
        runs = {}
        for name, columns in (('new', header + ['quality', 'poor', 'ms']), ('old', header + ['ms'])):
            runs[name] = os.path.join(work, 'kept-' + name)
            os.makedirs(runs[name])
            with open(os.path.join(runs[name], 'attempts.csv'), 'w') as f:
                f.write(','.join(columns) + '\n')
        cases = [(None, '0x0423', 'tarro_9', 'new', True), ('off', '0x0423', 'tarro_9', 'new', False),
                 ('on', '0x0423', 'tarro_9', 'new', True), ('off', '0x0415', 'vyn_6_ridge', 'new', True),
                 (None, '0x0415', 'vyn_6_ridge', 'new', False), ('on', '0x0415', 'vyn_6_ridge', 'new', False),
                 (None, '0x0415', 'vyn_6_ridge', 'old', True), (None, '0x0422', 'tarro_7', 'old', True),
                 ('yes', '0x0415', 'vyn_6_ridge', 'new', True), ('yes', '0x0423', 'tarro_9', 'new', True)]
        for chip, fused in rf.CHIPS:
            assert fused.endswith('_ridge') and rf.fuses_by_default(chip), chip
            cases += [(None, chip, fused, 'new', False), ('on', chip, fused, 'new', False),
                      (None, chip, fused[:-len('_ridge')], 'new', True)]
        for recorded, chip, listname, made, refused in cases:
            summary = {} if recorded is None else {'ridge_part': recorded}
            try:
                rf.check_ridge_part(summary, chip, listname, runs[made])
                assert not refused, (recorded, chip, listname, made)
            except rf.InputError as e:
                assert refused and listname in str(e) and runs[made] in str(e) and '--reuse' in str(e), (
                    recorded, chip, listname, made, str(e))
    the_script_refuses()
    print('ok')


def kept_run(work):
    """A kept fp_eval run of 0x0415 in W/eval-0x0415 (the layout --reuse
    reads): two sets of two fingers, a few attempts."""
    out = os.path.join(work, 'eval-0x0415')
    os.makedirs(out)
    with open(os.path.join(out, 'summary.json'), 'w') as f:
        json.dump({'levels': [{'level': lv, 'threshold': s} for lv, s in scale().items()] +
                   [{'level': 0, 'threshold': 0}], 'verify_level': 22, 'enrolment': {'fte': 0.0}, 'fingers': 4,
                   'ridge_part': 'on'}, f)
    rows = ['1101_5,1101,genuine,60000,1', '1101_6,1102,impostor,3000,1', '1102_5,1102,genuine,50000,1',
            '1102_6,1101,impostor,,0', '2101_5,2101,genuine,40000,1', '2101_6,2102,impostor,9000,1']
    with open(os.path.join(out, 'attempts.csv'), 'w') as f:
        f.write('probe,finger,kind,score,quality\n' + '\n'.join(rows) + '\n')
    return out


def the_script_refuses():
    """real_folds.py run as a person runs it on a kept run: a ratios file
    that is missing, damaged or without the chip's list, an unknown chip and
    damaged run files stop it with a named error (exit 1 for a file, 2 for a
    usage error) before any report is written; a chip spelt short (0x415)
    is the chip 0x0415, whose row the report holds."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'calibrate',
                          'real_folds.py')
    shipped = os.path.join(os.path.dirname(script), 'data', 'real-tail-ratios.txt')
    cases = [
        # (what, --ratios, --chips, change to the kept run, exit, words in stderr, words in the report)
        ('ratios file mistyped', 'MISSING', '0x0415', None, 1, ['MISSING', 'cannot be read'], None),
        ('ratios line damaged', 'DAMAGED', '0x0415', None, 1, ['DAMAGED', 'line 2'], None),
        ('ratios without the list', 'OTHER', '0x0415', None, 1, ['OTHER', 'vyn_6_ridge'], None),
        ('unknown chip', shipped, '0x9999', None, 2, ['--chips 0x9999 is not allowed', '0x0415 (88 x 112)',
                                                      '0x0423 (64 x 150)', '0x0422 (56 x 64)', '--help'], None),
        ('chip spelt short', shipped, '0x415', None, 0, [], ['0x0415 (vyn_6_ridge)', 'FRR level 14: ']),
        ('a chip twice', shipped, '0x0415,0x415', None, 2, ['0x0415 given twice'], None),
        ('attempts cut short', shipped, '0x0415', ('attempts.csv', 'probe,finger,kind,score\n1101_5,1101\n'), 1,
         ['attempts.csv', 'line 2', 'fewer fields'], None),
        ('a score not a number', shipped, '0x0415', ('attempts.csv', 'probe,finger,kind,score\n1101_5,1101,genuine,x\n'),
         1, ['attempts.csv', 'line 2', "score 'x'"], None),
        ('summary cut short', shipped, '0x0415', ('summary.json', '{"levels": [{"level": 1,'), 1,
         ['summary.json', 'not fp_eval'], None),
    ]
    failures = []
    for what, ratios, chips, change, code, words, report in cases:
        with tempfile.TemporaryDirectory() as work:
            run = kept_run(os.path.join(work, 'w'))
            if change:
                with open(os.path.join(run, change[0]), 'w') as f:
                    f.write(change[1])
            given = {'MISSING': os.path.join(work, 'real-tail-ratio.txt'), 'DAMAGED': os.path.join(work, 'd.txt'),
                     'OTHER': os.path.join(work, 'o.txt')}.get(ratios, ratios)
            with open(os.path.join(work, 'd.txt'), 'w') as f:
                f.write('# maps\nvyn_6_ridge 0.18 slope\n')
            with open(os.path.join(work, 'o.txt'), 'w') as f:
                f.write('tarro_9 1.5\n')
            r = subprocess.run([script, '--prints', work, '--eval-tool', '/bin/true', '--cutter', '/bin/true',
                                '--work', os.path.join(work, 'w'), '--ratios', given, '--reuse', '--chips', chips],
                               capture_output=True, text=True)
            words = [w.replace(ratios, given) if ratios in ('MISSING', 'DAMAGED', 'OTHER') else w for w in words]
            made = os.path.join(work, 'w', 'real-folds.md')
            text = open(made).read() if os.path.exists(made) else ''
            if r.returncode != code or any(w not in r.stderr for w in words) or 'Traceback' in r.stderr:
                failures.append('%s: exit %d (want %d), stderr %r lacks %s' % (
                    what, r.returncode, code, r.stderr[-400:], [w for w in words if w not in r.stderr]))
            if report is None and text:
                failures.append('%s: a report was written: %r' % (what, text[:200]))
            if report is not None and any(w not in text for w in report):
                failures.append('%s: the report %r lacks %s' % (what, text[:300], report))
    assert not failures, '\n'.join(failures)


if __name__ == '__main__':
    main()

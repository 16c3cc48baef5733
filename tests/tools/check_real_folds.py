#!/usr/bin/env python3
"""Checks real_folds.py's tail map without real prints: the map and its
inverse as fp_calibrate takes them, the map learned back from impostor scores
drawn from a known one (the slope read off the counts, the ratio one
standard error of the count above them), a constant map where the excess
does not grow, a ratio below 1 where real impostors pass less often, an
excess that falls followed down to the deepest measured level and held
there, the ratios file's lines of three and four numbers read as before,
a board map beside a list's taken at the larger rate, the attempts a map
learns on, and the fold reading of a score."""
import math
import os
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
    print('ok')


if __name__ == '__main__':
    main()

#!/usr/bin/env python3
"""Checks real_folds.py's tail map without real prints: the map and its
inverse as fp_calibrate takes them, the map learned back from impostor scores
drawn from a known one (the slope read off the counts, the ratio one
standard error of the count above them), a constant map where the excess
does not grow, a ratio below 1 where real impostors pass less often, and
the fold reading of a score."""
import math
import os
import sys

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

#!/usr/bin/env python3
"""Checks fp_corpus: every touch is a well-formed PGM of the sensor's size
named <finger>_<impression>.pgm, the pose file lists each once, most touches
are aimed as users place a finger, the bytes do not depend on the number of
jobs, disjoint finger ranges give different fingers, the training board
(clean skin, touches anywhere) draws the same fingers with clean skin and
careless placements, an enrolling user's touches (--enrol-touches) go round
the centre at the real cut's places while the later touches stay byte for
byte, and a folder that holds files is refused unless --force (bad
arguments: check_tool_usage.py)."""
import csv
import math
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from check_fp_touch import read_pgm  # noqa: E402


def run(tool, *args, check=True):
    return subprocess.run([tool] + list(args), check=check, capture_output=True)


def files(folder):
    return {n: open(os.path.join(folder, n), 'rb').read() for n in sorted(os.listdir(folder))}


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b, \
            tempfile.TemporaryDirectory() as c:
        common = ['--chip', '0x0422', '--fingers', '3', '--impressions', '3', '--seed', '9',
                  '--capture-share', '50']
        run(tool, *common, '--out', a, '--jobs', '1')
        run(tool, *common, '--out', b, '--jobs', '3')
        fa, fb = files(a), files(b)
        assert fa == fb, 'bytes depend on the number of jobs'
        expected = {'%d_%d.pgm' % (f, k) for f in (1, 2, 3) for k in (1, 2, 3)}
        assert set(fa) == expected | {'corpus.csv'}, sorted(fa)
        for name in expected:
            w, h, raster = read_pgm(os.path.join(a, name))
            assert (w, h) == (56, 64), (name, w, h)
            assert min(raster) < 128 < max(raster), name  # ridges and valleys
        rows = list(csv.DictReader(open(os.path.join(a, 'corpus.csv'))))
        assert [(int(r['finger']), int(r['impression'])) for r in rows] == \
            [(f, k) for f in (1, 2, 3) for k in (1, 2, 3)]
        assert {r['source'] for r in rows} <= {'render', 'capture'}
        assert all(float(r['contact_share']) >= 0.4 for r in rows)
        assert all(abs(int(r['rotation_mdeg'])) <= 30000 for r in rows)
        # Users aim: most touches lie within +-2 mm across and +-2.5 mm along
        # with the pad pressed down (85 % of it or more) over at least 85 %
        # of the sensor; the careless rest stay on the fingertip.
        def aimed(r):
            return abs(int(r['x_um'])) <= 2000 and abs(int(r['y_um'])) <= 2500 and \
                int(r['contact']) >= 85 and float(r['contact_share']) >= 0.85
        assert all(abs(int(r['x_um'])) <= 4000 and abs(int(r['y_um'])) <= 5000 for r in rows)
        assert sum(map(aimed, rows)) > len(rows) // 2, [(r['x_um'], r['y_um'], r['contact'], r['contact_share'])
                                                        for r in rows]
        # The training board: the same fingers, with clean skin and every
        # touch careless (anywhere over the fingertip, at least 40 % of the
        # sensor); clean skin alone keeps the users' placements.
        with tempfile.TemporaryDirectory() as t, tempfile.TemporaryDirectory() as u:
            run(tool, *common, '--out', t, '--skin', 'clean', '--placement', 'anywhere')
            train = list(csv.DictReader(open(os.path.join(t, 'corpus.csv'))))
            assert [r['finger_seed'] for r in train] == [r['finger_seed'] for r in rows]
            assert all(abs(int(r['x_um'])) <= 4000 and abs(int(r['y_um'])) <= 5000 and
                       float(r['contact_share']) >= 0.4 for r in train)
            assert sum(map(aimed, train)) < sum(map(aimed, rows)), 'anywhere: fewer aimed touches'
            run(tool, *common, '--out', u, '--skin', 'clean')
            clean = list(csv.DictReader(open(os.path.join(u, 'corpus.csv'))))
            same_pose = [(r['finger'], r['impression']) for r, q in zip(rows, clean)
                         if r['source'] == q['source'] == 'render' and
                         all(r[k] == q[k] for k in ('x_um', 'y_um', 'rotation_mdeg', 'contact', 'touch_seed'))]
            assert same_pose, 'clean skin alone places the touches as users do'
            fu = files(u)
            assert all(fu['%s_%s.pgm' % key] != fa['%s_%s.pgm' % key] for key in same_pose), \
                'clean skin draws other pictures of the same touches'
            for r in clean:
                w, h, raster = read_pgm(os.path.join(u, '%s_%s.pgm' % (r['finger'], r['impression'])))
                assert min(raster) < 128 < max(raster), r
            bad = run(tool, *common, '--out', os.path.join(t, 'x'), '--skin', 'oily', check=False)
            assert bad.returncode == 2 and b'--skin' in bad.stderr, bad.stderr
        # An enrolling user moves between touches: with --enrol-touches 8
        # an aimed touch among the first 8 misses its place around the
        # centre (fp_cut_prints' ellipse through +-0.3 of the sensor's width
        # and height, four places a round, each round turned on by a quarter
        # step; the finger moved by -d puts the window at +d) by at most
        # +-500 um across and +-625 um along; the touches after them are the
        # same bytes and poses as without the option.
        with tempfile.TemporaryDirectory() as plain, tempfile.TemporaryDirectory() as enrolling:
            ring = ['--chip', '0x0422', '--fingers', '3', '--impressions', '10', '--seed', '9']
            run(tool, *ring, '--out', plain)
            run(tool, *ring, '--enrol-touches', '8', '--out', enrolling)
            fp, fe = files(plain), files(enrolling)
            before = list(csv.DictReader(open(os.path.join(plain, 'corpus.csv'))))
            after = list(csv.DictReader(open(os.path.join(enrolling, 'corpus.csv'))))
            at_place = moved = 0
            for r, q in zip(before, after):
                k = int(q['impression'])
                name = '%s_%d.pgm' % (q['finger'], k)
                if k > 8:
                    assert r == q and fp[name] == fe[name], (r, q)
                    continue
                j, turn = (k - 1) % 4, (k - 1) // 4 % 4
                a = math.pi * (1.25 + 2 * (j + turn / 4) / 4)
                px = -0.3 * math.sqrt(2) * 56 * math.cos(a) * 50
                py = -0.3 * math.sqrt(2) * 64 * math.sin(a) * 50
                at_place += abs(int(q['x_um']) - px) <= 501 and abs(int(q['y_um']) - py) <= 626
                moved += (r['x_um'], r['y_um']) != (q['x_um'], q['y_um'])
            assert at_place >= 3 * 24 // 4 and moved == at_place, (at_place, moved)
        # Fingers 4..5 of the same seed are other fingers.
        run(tool, '--size', '56x64', '--fingers', '2', '--impressions', '1', '--seed', '9',
            '--first-finger', '4', '--out', c)
        seeds_a = {r['finger_seed'] for r in rows}
        seeds_c = {r['finger_seed'] for r in csv.DictReader(open(os.path.join(c, 'corpus.csv')))}
        assert not seeds_a & seeds_c
        assert set(os.listdir(c)) == {'4_1.pgm', '5_1.pgm', 'corpus.csv'}
        # A folder that holds files (another corpus) is refused unless
        # --force; a new one is made with its parents.
        again = ['--size', '56x64', '--fingers', '1', '--impressions', '1', '--seed', '10']
        r = run(tool, *again, '--out', c, check=False)
        assert r.returncode == 2 and b'--force' in r.stderr and b'not empty' in r.stderr, r.stderr
        assert set(os.listdir(c)) == {'4_1.pgm', '5_1.pgm', 'corpus.csv'}
        run(tool, *again, '--out', c, '--force')
        assert set(os.listdir(c)) == {'1_1.pgm', '4_1.pgm', '5_1.pgm', 'corpus.csv'}
        deep = os.path.join(c, 'new', 'deeper')
        run(tool, *again, '--out', deep)
        assert set(os.listdir(deep)) == {'1_1.pgm', 'corpus.csv'}
    print('ok')


if __name__ == '__main__':
    main()

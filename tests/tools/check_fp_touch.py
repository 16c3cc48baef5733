#!/usr/bin/env python3
"""Checks fp_touch: the files it writes are well-formed PGMs of the asked size
(read here with a plain parser of the format), the truth files parse (with their ridge endings pointing into the ridge and
the .xyt holding the same minutiae), the same
arguments give the same bytes, and different touches differ."""
import math
import os
import subprocess
import sys
import tempfile


def read_pgm(path):
    data = open(path, 'rb').read()
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b'#':
            while data[pos:pos + 1] not in (b'\n', b''):
                pos += 1
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    assert fields[0] == b'P5', fields[0]
    w, h, maxval = int(fields[1]), int(fields[2]), int(fields[3])
    assert maxval == 255
    raster = data[pos + 1:]
    assert len(raster) == w * h, (len(raster), w, h)
    return w, h, raster


def run(tool, out, *args):
    subprocess.run([tool, '--out', out] + list(args), check=True)


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b:
        args = ['--seed', '31', '--chip', '0x0423', '--count', '3', '--random-poses', '--touch-seed', '5',
                '--truth', '--master']
        run(tool, a, *args)
        run(tool, b, *args)
        names = sorted(os.listdir(a))
        assert names == sorted(os.listdir(b)), names
        assert 'master' in names and os.listdir(os.path.join(a, 'master')) == ['31.pgm'], names
        # Touches are <finger>_<impression>.pgm from 1, the layout fp_eval reads.
        assert [n for n in names if n.endswith('.pgm')] == ['31_1.pgm', '31_2.pgm', '31_3.pgm'], names
        rasters = []
        for k in range(3):
            pgm = '31_%d.pgm' % (k + 1)
            w, h, raster = read_pgm(os.path.join(a, pgm))
            assert (w, h) == (64, 150), (w, h)
            assert open(os.path.join(a, pgm), 'rb').read() == open(os.path.join(b, pgm), 'rb').read(), pgm
            dark = sum(1 for v in raster if v < 128)
            assert dark > len(raster) // 10, 'no ridges in %s' % pgm
            rasters.append(raster)
            lines = open(os.path.join(a, '31_%d.txt' % (k + 1))).read().splitlines()
            assert lines[0].startswith('# type x y angle'), lines[0]
            minutiae = []
            for line in lines[1:]:
                kind, x, y, angle = line.split()
                assert kind in ('ending', 'bifurcation', 'core', 'delta'), line
                assert 0 <= float(x) <= 64 and 0 <= float(y) <= 150, line
                assert -math.pi <= float(angle) <= math.pi, line
                if kind in ('ending', 'bifurcation'):
                    minutiae.append((float(x), float(y), float(angle)))
            # The .xyt holds the same minutiae in whole pixels and degrees
            # counter-clockwise on the screen.
            xyt = [tuple(int(v) for v in line.split()) for line in open(os.path.join(a, '31_%d.xyt' % (k + 1)))]
            assert len(xyt) == len(minutiae), (len(xyt), len(minutiae))
            for (x, y, angle), (xi, yi, theta, quality) in zip(minutiae, xyt):
                assert (xi, yi, quality) == (int(x), int(y), 100), (x, y, xi, yi)
                turn = (theta + math.degrees(angle)) % 360
                assert min(turn, 360 - turn) <= 0.51, (angle, theta)
        assert rasters[0] != rasters[1] and rasters[1] != rasters[2]
        w, h, _ = read_pgm(os.path.join(a, 'master', '31.pgm'))
        assert (w, h) == (320, 400)
        # A fixed pose and a size, width first.
        run(tool, a, '--seed', '2', '--size', '40x30', '--rotation', '-12.5', '--pressure', '70')
        assert read_pgm(os.path.join(a, '2_1.pgm'))[:2] == (40, 30)
        # A ridge ending points into its ridge: on a clean touch the pixels a
        # few steps ahead of an ending are ridge (dark) more often than the
        # pixels as far behind it.
        run(tool, a, '--seed', '11', '--size', '160x160', '--noise', '0', '--contact', '100', '--truth')
        w, h, raster = read_pgm(os.path.join(a, '11_1.pgm'))
        ahead = behind = 0
        for line in open(os.path.join(a, '11_1.txt')).read().splitlines()[1:]:
            kind, x, y, angle = line.split()
            if kind != 'ending':
                continue
            x, y, angle = float(x), float(y), float(angle)
            def grey(step):
                px, py = int(x + step * math.cos(angle)), int(y + step * math.sin(angle))
                return raster[py * w + px] if 0 <= px < w and 0 <= py < h else None
            front, back = grey(4), grey(-4)
            if front is None or back is None:
                continue
            ahead += front < back
            behind += back < front
        assert ahead > 3 * behind and ahead >= 5, (ahead, behind)
        # Bad arguments are refused, and so are options that settle one
        # thing twice (one of them was dropped without a word), each named,
        # before anything is written.
        for bad, words in ((['--seed', '1', '--pressure', '101'], ['--pressure 101']), (['--seed', 'x'], ['--seed x']),
                           (['--chip', '0x9999', '--seed', '1'], ['--chip 0x9999']), ([], ['--seed is needed']),
                           (['--seed', '1', '--chip', '0x0415', '--size', '64x64'], ['--chip and --size']),
                           (['--seed', '1', '--size', '64x64', '--chip', '0x0415'], ['--size and --chip']),
                           (['--seed', '1', '--rotation', '30', '--random-poses'], ['--rotation with --random-poses']),
                           (['--seed', '1', '--random-poses', '--x', '100'], ['--x with --random-poses']),
                           (['--seed', '1', '--scene', 'latent', '--truth'], ['--truth with --scene']),
                           (['--seed', '1', '--scene', 'water', '--master'], ['--master with --scene']),
                           (['--seed', '1', '--scene', 'noise', '--rotation', '5'], ['--rotation with --scene'])):
            fresh = os.path.join(b, 'refused')
            r = subprocess.run([tool, '--out', fresh] + bad, capture_output=True, text=True)
            assert r.returncode == 2, (bad, r.returncode)
            assert all(w in r.stderr for w in words), (bad, r.stderr)
            assert not os.path.exists(fresh), bad
        # --touch-seed seeds the random poses: allowed with them.
        run(tool, os.path.join(b, 'seeded'), '--seed', '1', '--random-poses', '--touch-seed', '9')
    print('fp_touch ok')


if __name__ == '__main__':
    main()

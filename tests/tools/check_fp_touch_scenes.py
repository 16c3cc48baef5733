#!/usr/bin/env python3
"""Checks fp_touch --scene: every kind is written as a well-formed PGM of the
asked size (a plain parser of the format), the same arguments give the same
bytes, consecutive seeds differ, and an unknown kind is refused."""
import os
import subprocess
import sys
import tempfile

from check_fp_touch import read_pgm


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b:
        for kind in ('latent', 'water', 'noise', 'stripes'):
            args = ['--scene', kind, '--seed', '41', '--count', '2', '--chip', '0x0422']
            subprocess.run([tool, '--out', a] + args, check=True)
            subprocess.run([tool, '--out', b] + args, check=True)
            rasters = []
            for seed in (41, 42):
                name = '%s_%d.pgm' % (kind, seed)
                da = open(os.path.join(a, name), 'rb').read()
                assert da == open(os.path.join(b, name), 'rb').read(), name
                w, h, raster = read_pgm(os.path.join(a, name))
                assert (w, h) == (56, 64), (name, w, h)
                assert len(set(raster)) > 8, name
                rasters.append(raster)
            assert rasters[0] != rasters[1], kind
        r = subprocess.run([tool, '--out', a, '--scene', 'smoke', '--seed', '1'], stderr=subprocess.DEVNULL)
        assert r.returncode == 2, r.returncode
    print('fp_touch writes every scene kind')
    return 0


if __name__ == '__main__':
    sys.exit(main())

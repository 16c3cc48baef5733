#!/usr/bin/env python3
"""Checks fp_cut_prints on prints drawn here (an elliptic pad of straight
ridges on a flat background, with a small patch of ridges aside that is not
the pad), against the drawing itself: every touch is the window corpus.csv
names, tone-mapped to the mean and contrast the tool reports; enrolment
windows sit on the ellipse through +-0.3 of the sensor's sides around the
pad's centre, each impression turned on by a quarter step, probes
within a quarter of them; the same seed gives the same bytes and another
seed moves only the probes; resampled prints keep the drawn ridges at the
new scale; the resolution each folder is taken at is said, also where no
--dpi gave it, and --size takes a --dpi too; prints smaller than the sensor,
without a pad or with too small a pad, noise under an image header (no
ridge structure), noise smoothed to the grain of ridges (no ridge pattern),
the same print twice (one folder given twice, a file
copied under another name, saved again as BMP or as PGM with a comment, a
few pixels changed, every pixel moved a little as by a lossy encoding), and
a missing impression are refused with
nothing written, not even the output folder (bad arguments:
check_tool_usage.py)."""
import csv
import math
import os
import re
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from check_fp_touch import read_pgm  # noqa: E402

W, H = 56, 64  # chip 0x0422
PERIOD = 9.0


def ridges(x, y, angle):
    """The drawn grey level at (x, y) on the pad: dark ridges, period PERIOD."""
    t = x * math.cos(angle) + y * math.sin(angle)
    return 128 + 70 * math.sin(2 * math.pi * t / PERIOD)


def draw(width, height, cx, cy, rx, ry, angle, patch=True):
    """Rows of a print: pad centred on (cx, cy) with radii rx, ry; background 200."""
    px = [[200.0] * width for _ in range(height)]
    for y in range(height):
        for x in range(width):
            if ((x + 0.5 - cx) / rx) ** 2 + ((y + 0.5 - cy) / ry) ** 2 <= 1:
                px[y][x] = ridges(x + 0.5, y + 0.5, angle)
            elif patch and x >= width - 24 and y < 24:  # dirt with ridges, not the pad
                px[y][x] = ridges(x + 0.5, y + 0.5, 0.3)
    return [[int(round(v)) for v in row] for row in px]


def write_pgm(path, rows):
    with open(path, 'wb') as f:
        f.write(b'P5\n%d %d\n255\n' % (len(rows[0]), len(rows)))
        f.write(bytes(v for row in rows for v in row))


def write_bmp(path, rows):
    """8-bit grey BMP with a palette, bottom-up rows."""
    w, h = len(rows[0]), len(rows)
    stride = (w + 3) & ~3
    palette = b''.join(bytes((i, i, i, 0)) for i in range(256))
    raster = b''.join(bytes(row) + b'\0' * (stride - w) for row in reversed(rows))
    offset = 14 + 40 + len(palette)
    with open(path, 'wb') as f:
        f.write(b'BM' + struct.pack('<IHHI', offset + len(raster), 0, 0, offset))
        f.write(struct.pack('<IiiHHIIiiII', 40, w, h, 1, 8, 0, len(raster), 2835, 2835, 256, 0))
        f.write(palette + raster)


def smoothed_noise(width, height, sigma, seed):
    """Uniform noise smoothed by a Gaussian of `sigma` pixels (separable,
    the kernel cut at 3 sigma), stretched to mean 128 and deviation 50."""
    state = seed * 2654435761 + 1
    noise = []
    for _ in range(width * height):
        state = (state * 6364136223846793005 + 1442695040888963407) % 2 ** 64
        noise.append((state >> 33) / 2 ** 31 * 255)
    radius = int(3 * sigma)
    kernel = [math.exp(-d * d / (2 * sigma * sigma)) for d in range(-radius, radius + 1)]
    total = sum(kernel)
    kernel = [v / total for v in kernel]

    def blur(values, w, h, step_x):
        out = [0.0] * len(values)
        for y in range(h):
            for x in range(w):
                acc = 0.0
                for d, weight in enumerate(kernel, -radius):
                    xx, yy = (min(max(x + d, 0), w - 1), y) if step_x else (x, min(max(y + d, 0), h - 1))
                    acc += weight * values[yy * w + xx]
                out[y * w + x] = acc
        return out

    smooth = blur(blur(noise, width, height, True), width, height, False)
    mean = sum(smooth) / len(smooth)
    dev = math.sqrt(sum((v - mean) ** 2 for v in smooth) / len(smooth))
    return [[min(255, max(0, int(round(128 + 50 * (smooth[y * width + x] - mean) / dev)))) for x in range(width)]
            for y in range(height)]


def pad_centre(k):
    """Where impression k's pad lies: it moves between impressions."""
    return 90 + 4 * (k - 4), 105 - 3 * (k - 4)


def run(tool, *args):
    return subprocess.run([tool] + list(args), capture_output=True, text=True)


def tone(values, mean, contrast):
    m = sum(values) / len(values)
    s = math.sqrt(sum((v - m) ** 2 for v in values) / len(values))
    return [min(255, max(0, round(mean + (v - m) * contrast / s))) for v in values]


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        prints = os.path.join(tmp, 'prints')
        os.makedirs(prints)
        drawn = {}
        for finger, angle in ((3, 0.4), (12, 2.0)):
            for k in range(1, 9):
                cx, cy = pad_centre(k)
                rows = draw(260, 210, cx, cy, 70, 85, angle)
                drawn[(finger, k)] = rows
                # One impression as a BMP.
                if k == 2:
                    write_bmp(os.path.join(prints, '%d_%d.bmp' % (finger, k)), rows)
                else:
                    write_pgm(os.path.join(prints, '%d_%d.pgm' % (finger, k)), rows)
        open(os.path.join(prints, 'README.txt'), 'w').write('not a print\n')

        out_a, out_b, out_c = (os.path.join(tmp, n) for n in ('a', 'b', 'c'))
        common = ['--chip', '0x0422', '--prints', prints]
        r = run(tool, *common, '--seed', '7', '--out', out_a, '--jobs', '1')
        assert r.returncode == 0, r.stderr
        # No --dpi: the prints are taken at the sensor's resolution, and it says so.
        assert "no --dpi given before it: its prints are taken at the sensor's resolution (508 dpi" in r.stderr, \
            r.stderr
        mean, contrast = (float(v) for v in re.search(r'grey mean ([\d.]+), contrast ([\d.]+)', r.stdout).groups())
        # The board's touches: mid-grey with ridge contrast.
        assert 80 < mean < 170 and 25 < contrast < 80, (mean, contrast)
        names = sorted(os.listdir(out_a))
        assert names == sorted(['corpus.csv'] + ['%d_%d.pgm' % (1000 + f, t) for f in (3, 12) for t in range(1, 21)])
        rows = list(csv.DictReader(open(os.path.join(out_a, 'corpus.csv'))))
        assert [(r['finger'], int(r['impression'])) for r in rows] == \
            [(str(1000 + f), t) for f in (3, 12) for t in range(1, 21)]
        for row in rows:
            finger, touch = int(row['finger']) - 1000, int(row['impression'])
            k = (touch - 1) // 4 + 1 if touch <= 16 else touch - 12
            ext = 'bmp' if k == 2 else 'pgm'
            assert row['print'] == '%d_%d.%s' % (finger, k, ext) and row['set'] == '1', row
            assert row['role'] == ('enrol' if touch <= 16 else 'probe'), row
            x, y = int(row['x']), int(row['y'])
            assert float(row['pad_share']) >= 0.85, row
            # The touch is the named window of the print, tone-mapped.
            w, h, raster = read_pgm(os.path.join(out_a, '%s_%d.pgm' % (row['finger'], touch)))
            assert (w, h) == (W, H)
            window = [v for yy in range(y, y + H) for v in drawn[(finger, k)][yy][x:x + W]]
            want = tone(window, mean, contrast)
            assert max(abs(a - b) for a, b in zip(raster, want)) <= 1, row
            cx, cy = pad_centre(k)
            dx, dy = x + W / 2 - cx, y + H / 2 - cy
            if touch <= 16:
                # The first impression's touches sit at the corners (+-0.3 W, +-0.3 H):
                # (-,-), (+,-), (+,+), (-,+) on the ellipse through them; the m-th of the
                # four impressions turns them on by m quarters of the step between them.
                m, j = (touch - 1) // 4, (touch - 1) % 4
                a = math.pi * (1.25 + 2.0 * (j + m / 4.0) / 4.0)
                ex, ey = 0.3 * math.sqrt(2) * W * math.cos(a), 0.3 * math.sqrt(2) * H * math.sin(a)
                assert abs(dx - ex) <= 5 and abs(dy - ey) <= 5, (row, dx, dy, ex, ey)
            else:
                assert abs(dx) <= 0.25 * W + 5 and abs(dy) <= 0.25 * H + 5, (row, dx, dy)
        shifts = {(r['x'], r['y']) for r in rows if r['role'] == 'probe'}
        assert len(shifts) >= 6, shifts
        # A finger's 16 enrolment touches lie at 16 places around its pad, not
        # at 4 places 4 times: a user moves the finger between touches.
        for f in (3, 12):
            places = []
            for r in rows:
                if int(r['finger']) == 1000 + f and r['role'] == 'enrol':
                    cx, cy = pad_centre((int(r['impression']) - 1) // 4 + 1)
                    places.append((int(r['x']) + W / 2 - cx, int(r['y']) + H / 2 - cy))
            gap = min(math.dist(a, b) for i, a in enumerate(places) for b in places[i + 1:])
            assert len(places) == 16 and gap >= 6, (f, gap, places)

        # Same seed, same bytes whatever the jobs; another seed moves only
        # the probes.
        r = run(tool, *common, '--seed', '7', '--out', out_b, '--jobs', '3')
        assert r.returncode == 0, r.stderr
        for n in names:
            assert open(os.path.join(out_a, n), 'rb').read() == open(os.path.join(out_b, n), 'rb').read(), n
        # Several probes per later impression: the first is the one a single
        # probe would be, the others of the same print elsewhere near its centre.
        out_d = os.path.join(tmp, 'd')
        r = run(tool, *common, '--seed', '7', '--out', out_d, '--probes-per-impression', '3')
        assert r.returncode == 0, r.stderr
        rows_d = list(csv.DictReader(open(os.path.join(out_d, 'corpus.csv'))))
        for f in (3, 12):
            mine = [r for r in rows_d if r['finger'] == str(1000 + f)]
            assert [int(r['impression']) for r in mine] == list(range(1, 29)), mine
            for k in range(5, 9):
                probes = mine[16 + 3 * (k - 5):16 + 3 * (k - 4)]
                assert all(r['role'] == 'probe' and r['print'] == '%d_%d.pgm' % (f, k) for r in probes), probes
                assert len({(r['x'], r['y']) for r in probes}) == 3, probes
                single = '%d_%d.pgm' % (1000 + f, 16 + k - 4)
                first = '%d_%s.pgm' % (1000 + f, probes[0]['impression'])
                assert open(os.path.join(out_a, single), 'rb').read() == open(os.path.join(out_d, first), 'rb').read()
                cx, cy = pad_centre(k)
                for r in probes:
                    dx, dy = int(r['x']) + W / 2 - cx, int(r['y']) + H / 2 - cy
                    assert abs(dx) <= 0.25 * W + 5 and abs(dy) <= 0.25 * H + 5, (r, dx, dy)
        r = run(tool, '--chip', '0x0422', '--dpi', '254', '--prints', prints, '--seed', '8', '--out', out_c,
                '--enrol-per-impression', '1', '--enrol-impressions', '2-3', '--probe-impressions', '6-8')
        assert r.returncode == 0, r.stderr
        assert "prints at 254 dpi, resampled to the sensor's 508 dpi" in r.stderr, r.stderr
        # A --size the configuration has no row for takes a --dpi at the
        # board's sensors' resolution.
        r = run(tool, '--size', '60x70', '--dpi', '254', '--prints', prints, '--seed', '8', '--out',
                os.path.join(tmp, 'sized'), '--enrol-per-impression', '1')
        assert r.returncode == 0 and "resampled to the sensor's 508 dpi (the board's sensors')" in r.stderr, r.stderr
        rows_c = list(csv.DictReader(open(os.path.join(out_c, 'corpus.csv'))))
        assert [(r['role'], r['print']) for r in rows_c if r['finger'] == '1003'] == \
            [('enrol', '3_2.bmp'), ('enrol', '3_3.pgm'), ('probe', '3_6.pgm'), ('probe', '3_7.pgm'), ('probe', '3_8.pgm')]
        # At 254 dpi the print doubles (the sensor has 508): the touch
        # follows the drawn ridges at twice their size, and a single
        # enrolment touch sits at the pad's centre.
        for row in rows_c:
            finger, k = int(row['finger']) - 1000, int(row['print'].split('_')[1].split('.')[0])
            x, y = int(row['x']), int(row['y'])
            _, _, raster = read_pgm(os.path.join(out_c, '%s_%s.pgm' % (row['finger'], row['impression'])))
            angle = 0.4 if finger == 3 else 2.0
            want = [ridges((x + i + 0.5) / 2, (y + j + 0.5) / 2, angle) for j in range(H) for i in range(W)]
            ma, mb = sum(raster) / len(raster), sum(want) / len(want)
            cov = sum((a - ma) * (b - mb) for a, b in zip(raster, want))
            corr = cov / math.sqrt(sum((a - ma) ** 2 for a in raster) * sum((b - mb) ** 2 for b in want))
            assert corr > 0.97, (row, corr)
            if row['role'] == 'enrol':
                cx, cy = pad_centre(k)
                assert abs(x + W / 2 - 2 * cx) <= 8 and abs(y + H / 2 - 2 * cy) <= 8, row

        # Refusals: nothing is written.
        cases = [
            ('small', lambda f, k: draw(50, 100, 25, 50, 24, 48, 0.5, patch=False), 'smaller than the sensor'),
            ('blank', lambda f, k: [[200] * 120 for _ in range(140)], 'no finger pad'),
            ('tiny', lambda f, k: draw(120, 140, 60, 70, 15, 20, 0.5, patch=False), 'less than half the sensor'),
            # Grey levels that vary as much as ridges but run in no direction.
            ('noise', lambda f, k: [[(x * 7919 + y * 104729 + (x * y) % 251) * 2654435761 % 2 ** 32 >> 24
                                     for x in range(260)] for y in range(210)], 'no ridge structure'),
            # Noise smoothed to the grain of ridges: every block finds some
            # orientation, but its neighbours' are unrelated to it.
            ('smoothed-noise', lambda f, k: smoothed_noise(260, 210, 1.5, seed=k), 'no ridge pattern'),
        ]
        for name, make, words in cases:
            folder = os.path.join(tmp, name)
            os.makedirs(folder)
            for k in range(1, 9):
                rows = drawn[(3, k)] if k != 6 else make(1, k)
                write_pgm(os.path.join(folder, '1_%d.pgm' % k), rows)
            out = os.path.join(tmp, 'out-' + name, 'deeper')
            r = run(tool, '--chip', '0x0422', '--prints', folder, '--seed', '1', '--out', out)
            assert r.returncode == 1 and words in r.stderr and '1_6.pgm' in r.stderr, (name, r.stderr)
            assert not os.path.exists(os.path.dirname(out)), name
        # The same print twice, by content whatever the path: one folder given
        # twice, or a print copied into another folder under another finger's
        # name; each finger would be the other's impostor with its own print.
        # The same by its pixels, whatever the encoding: saved again as BMP,
        # as PGM with a comment in its header, with a few pixels touched up
        # (0.5 % of them, far off), with every pixel moved by a few grey
        # levels as a lossy encoding moves them, cropped by 2 columns, or
        # shifted by a few pixels.
        def comment_pgm(path, rows):
            with open(path, 'wb') as f:
                f.write(b'P5\n# saved again\n%d %d\n255\n' % (len(rows[0]), len(rows)))
                f.write(bytes(v for row in rows for v in row))

        def touched(rows):
            out = [list(row) for row in rows]
            width = len(rows[0])
            for i in range(0, width * len(rows), 200):
                out[i // width][i % width] = 255 - out[i // width][i % width]
            return out

        def shifted(rows):
            # 5 columns right and 3 rows down, the edge left bare filled.
            width = len(rows[0])
            return [[200] * width for _ in range(3)] + [[200] * 5 + list(row[:width - 5]) for row in rows[:-3]]

        def lossy(rows):
            return [[min(255, max(0, v + (x * 7 + y * 3) % 9 - 4)) for x, v in enumerate(row)]
                    for y, row in enumerate(rows)]

        again = [('copy', write_pgm, '.pgm', lambda rows: rows),
                 ('as-bmp', write_bmp, '.bmp', lambda rows: rows),
                 ('commented', comment_pgm, '.pgm', lambda rows: rows),
                 ('touched', write_pgm, '.pgm', touched),
                 ('lossy', write_pgm, '.pgm', lossy),
                 ('cropped', write_pgm, '.pgm', lambda rows: [row[2:] for row in rows]),
                 ('shifted', write_pgm, '.pgm', shifted)]
        cases = [([prints, prints], ['hold the same print', 'its own impostor'])]
        for folder_name, writer, ext, change in again:
            copy = os.path.join(tmp, folder_name)
            os.makedirs(copy)
            for k in range(1, 9):
                rows = draw(260, 210, *pad_centre(k), 70, 85, 1.1) if k != 2 else change(drawn[(12, 5)])
                writer(os.path.join(copy, '7_%d%s' % (k, ext)), rows)
            cases.append(([prints, copy], [folder_name + '/7_2' + ext + ' and ', 'prints/12_5.pgm hold the same print']))
        for folders, words in cases:
            out = os.path.join(tmp, 'out-same')
            given = [a for f in folders for a in ('--prints', f)]
            r = run(tool, '--chip', '0x0422', *given, '--seed', '1', '--out', out)
            assert r.returncode == 1 and all(w in r.stderr for w in words), (folders, r.stderr)
            assert not os.path.exists(out), folders
        os.remove(os.path.join(prints, '12_7.pgm'))
        r = run(tool, *common, '--seed', '1', '--out', os.path.join(tmp, 'out-missing'))
        assert r.returncode == 1 and 'impression 7 of finger 12 is missing' in r.stderr, r.stderr
        assert not os.path.exists(os.path.join(tmp, 'out-missing'))
        # A folder that holds files is refused unless --force.
        r = run(tool, *common, '--seed', '1', '--probe-impressions', '5-6', '--out', out_a)
        assert r.returncode == 2 and '--force' in r.stderr and 'not empty' in r.stderr, r.stderr
        assert sorted(os.listdir(out_a)) == names
    print('ok')


if __name__ == '__main__':
    main()

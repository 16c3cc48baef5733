#!/usr/bin/python3
"""A band-limited phase-only correlation (POC) of the touches, measured
beside the project's decisions on one cut of touches, to tell whether it
holds evidence the project's fused score lacks. A diagnosis, not a stage.

  poc_check.py score --images DIR --attempts EVAL/attempts.csv --out POC.csv
                     [--summary EVAL/summary.json] [--jobs J] [--all-sets] [--half]
  poc_check.py report --attempts EVAL/attempts.csv [--poc POC.csv] [--pose POSE.csv]
                      [--corpus DIR/corpus.csv] [--ridge RIDGE.csv [--extra C,...]]
                      [--summary EVAL/summary.json]
  poc_check.py pose --images DIR --attempts EVAL/attempts.csv --ridge RIDGE.csv --out POSE.csv
                    [--summary EVAL/summary.json] [--jobs J]
  poc_check.py poses --images DIR --attempts EVAL/attempts.csv --poc POC.csv --ridge RIDGE.csv
                     [--pose POSE.csv] [--far F] [--list] [--weigh W] [--smooth DEG]
                     [--summary EVAL/summary.json]
  poc_check.py drawn --print IMAGE --size WxH --out DIR [--ridge RIDGE.csv]

score: every genuine attempt of fp_eval's attempts file and the impostor
attempts among each print set's own fingers (every attempt with
--all-sets), the probe touch against the finger's enrolment touches: all
of them, or with --summary (fp_eval's) those its enrolment was offered
(it stops offering once it holds enough, and stores them but the few it
refuses; the touches after them the project never sees). One comparison
of a probe with a stored touch:

  first pass  the probe turned by -30..30 degrees in steps of 3, each turn's
              phase-only correlation with the stored touch over every shift
              at once (both spectra whitened to unit amplitude, kept only
              from 0.03 to 0.22 cycles a pixel, so every frequency of the
              ridge band weighs alike), its peak taken among the shifts
              where the two touches' skin overlaps by 25 % of the probe's
              or more; the turn's score is that peak times the square root
              of the share of the probe's skin covered there, the touch's
              the best turn's (the turns ranked on every second shift, the
              two best weighed again at every shift: a peak between the
              samples can rank a turn too low);
  refinement  on the 5 stored touches of best first pass, turns of +-0.5
              and +-1 degree about the found one searched the same way;
  common      at the found pose both touches cut to the skin they share
              and correlated again, the peak searched within 3 pixels of
              the found shift: the score is that peak times the square
              root of the probe's share covered.

The attempt's score is the best of its stored touches. Columns: first
(first pass), first_narrow (first pass over -6..6 degrees only), rotated
(the refinement without the common pass), refined (all three steps),
narrow (all three from the first pass over -6..6 degrees), the refined
pose (the stored touch's number, degrees, rows and columns the turned
probe is moved by on the stored touch) and the CPU seconds. The peak is 1
for a touch with itself. --half: the touches taken at every second pixel
(smoothed first), the band and the lengths in those samples, as a stored
half-resolution ridge image would give them.

report: for the project's score (fp_eval's), each POC column alone, and
the project's with each POC column fused (equal weights, each normalised
on the impostor attempts: minus their mean, over their spread), the share
of genuine attempts rejected at the threshold that admits a share F of the
impostor attempts (F = 1e-2, 1e-3, and 0: above every impostor attempt),
with counts. An attempt that failed (status other than ok: the capture
gate) is a reject of every rule. An attempt the project rejects early
(score 0) keeps its reject in the "0 kept" fusion only where the POC alone
is below its own threshold among such attempts (each of the two groups of
attempts held to the share F, so the rule's share is F or less); "0 never"
keeps every such reject (the POC run only on the candidates the project's
deepest stage keeps). With --corpus, a logistic fit of the project's score
and the refined POC (each normalised on the fit's own impostor attempts)
and whether the project rejected early, cross-validated over the print
sets: each set's attempts are scored by a fit (and normalisation) on the
other sets' attempts, and the held-out scores pooled. With --ridge
(fp_ridge_check's scores of the same attempts), the ridge correlation's
single and union columns alone and fused too, and --extra names more of
its columns to report as the POC columns are (the library's phase-only
correlation: poc, poc3); those and the POC columns are fused with the
project's and the single column both too. Without --poc, only the
project's and the ridge file's columns; --pose (this tool's pose file of
the same attempts) adds its columns as POC columns.

The project's score, in report and poses, is the one the run decided on:
every shipped chip's deepest stage fuses its score with the dense ridge
correlation for fingers stored with part 'R' (fp_eval's default), and
this tool measures what the fused score lacks, so a default run is the
one meant. On it the rows that add the ridge file's single or union
column to the project's (project + single, project + union, project +
single + C) count the ridge evidence twice: what it adds counted once
more. A line above the figures says which the project's score is (fused,
or the deepest stage's own on a run of fp_eval --ridge-part off), read
from the run's summary.json: --summary, else the one beside the attempts
file (none beside a file cut from it, e.g. its probes: not known unless
--summary names it); project_score.py, as real_folds.py judges a run.

pose: the attempts of fp_ridge_check's file (RIDGE.csv, its single_touch
and pose per attempt) scored again, at full resolution but for one:
at_pose, the common pass (as "refined" does it) on the ridge
correlation's template at its pose and a degree either side; at_pose0 at
the pose's turn only; at_pose_half as at_pose on the touches at every
second pixel (as --half takes them); own, the whole refined search on
that template alone (with its pose: own_touch, own_angle, own_dy,
own_dx, this tool's convention); est1, est2, est3, the refined search
over the touches (--summary: those offered) with each stored touch's
first pass taken at the first 1, 2 or 3 turns of the turn estimate only. The turn estimate:
each touch's spectral magnitude within the band summed by direction
(degree bins, modulo 180, smoothed over 2 degrees, minus its mean over its
norm); the probe's against the stored touch's correlated at every whole
turn within +-30 degrees, the highest taken first, each further one at
least 3 degrees from those before. fp_ridge_check's pose is read as that
of ridge images of one sample per 2 x 2 pixels (the library's at 400 dpi
and above).

poses: per genuine attempt the refined pose (POC.csv, of score without
--half: its poses are read on the full-resolution canvas) beside the ridge
correlation's (and with --pose the search on its template, "own"), by
what the rules do with it at FAR F (default 1e-3 of the impostor
attempts): rescued (the project's score rejects, the project's and the
refined fused accept), accepted by both, rejected by both, lost. Both poses
in one convention: a stored touch's point S lies at R(theta) S + d of the
probe (fp_ridge_check's; x right, y down, pixels from the first pixel's
centre); same template or not, and where both stored touches come from
one print (corpus.csv's print and x, y: cut from it unturned, they share
its frame) the turn's difference and the distance between the probe's
centre placed on that print by each; for the search on the ridge
correlation's template, where its pose and the
ridge correlation's part (a turn beyond 3 degrees or the centre beyond 5
pixels), how often the common pass scores higher at the ridge
correlation's pose (at_pose) than at its own (own). And how often the
turn estimate's first 1 / 2 / 3 turns (the probe against the refined
pose's stored touch) hold the refined turn within 3 degrees, and the first
3 of the correlation's local peaks over the turns instead; --weigh
(magnitude, power, sqrt, log) and --smooth (degrees, default 2) try the
estimate's other forms there (the pose file's est columns keep the
magnitude smoothed over 2 degrees).
--list: each rescued attempt's scores and poses.

drawn: a folder (corpus.csv, touches) cut from the print PGM at known
places: two stored touches and probes of the print turned about its
centre by known angles; with --ridge (fp_ridge_check run on that folder)
the ridge correlation's and this tool's refined poses against the known
ones, in the convention above.

Needs numpy and scipy. Images are PGM or BMP (tools/common/fp_image.py).
"""
import csv
import json
import math
import os
import statistics
import sys
import time
from concurrent.futures import ProcessPoolExecutor

# numpy and scipy only for the work: --help and usage errors go without them,
# and a run without them stops naming the module (exit 4), not in a traceback.
try:
    import numpy as np
    from scipy import fft as sfft
    from scipy import ndimage
except ImportError as e:
    MISSING_MODULE = e
else:
    MISSING_MODULE = None

import project_score
from set_folds import frr_at, impostor_norms, logistic, threshold_at

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'common'))
from fp_image import read_array, read_image, write_pgm  # noqa: E402
from fp_tool_args import (InputError, ToolParser, WriteError, choice, make_folder, number, read_csv,  # noqa: E402
                          ready_file, real, run, size, size_text, whole)

ANGLES = tuple(range(-30, 31, 3))
NARROW = 6
REFINE = (-1.0, -0.5, 0.5, 1.0)
BAND = (0.03, 0.22)
MIN_SHARE = 0.25
TOP = 5
EXACT = 2  # turns of a stored touch weighed again at every shift after the first pass
LOCAL = 3
CELL = 4  # the skin's overlap is counted on cells of CELL x CELL pixels
MAX_TURN = 31.0  # the probe's canvas holds every turn the search takes


def read_pgm(path):
    """8-bit grey pixels of a touch (PGM or BMP, upright), rows by columns."""
    return read_array(path)


def prepare(img, half=False):
    """(signal, skin) of a touch: the grey level minus its local mean over its
    local spread (15 pixels), so that a dry or pale part weighs as much as a
    dark one, and the skin: where the local spread is a third of the
    touch's strong spread or more (a flat background or a cut-off pad has
    none), without specks and holes."""
    x = np.asarray(img, dtype=np.float64)
    m = ndimage.uniform_filter(x, 15)
    s = np.sqrt(np.maximum(ndimage.uniform_filter((x - m) ** 2, 15), 0.0))
    skin = s >= max(2.0, 0.33 * np.percentile(s, 95))
    skin = ndimage.binary_opening(skin, np.ones((5, 5)))
    skin = ndimage.binary_fill_holes(skin)
    signal = (x - m) / np.maximum(s, 1.0)
    if half:
        # Every second pixel of the signal smoothed below its new Nyquist
        # frequency, as the library's ridge image is kept.
        signal = ndimage.gaussian_filter(signal, 0.8)[::2, ::2]
        skin = skin[::2, ::2]
    return signal, skin


def soft(mask, sigma=2.0):
    """A mask's weights tapered over its border, so that the cut itself does
    not correlate (a phase-only correlation weighs a hard edge's high
    frequencies as much as the ridges)."""
    m = mask.astype(np.float64)
    return ndimage.gaussian_filter(m, sigma, mode="constant") * m


class Geometry:
    """Sizes shared by the touches of one chip: the probe's canvas (every turn
    of the touch fits it) and the transform size, large enough that no
    shift where the two overlap wraps around. The spectra are kept only
    within the band (a sixth of the transform), and the skin's overlap is
    counted on cells of 4 x 4 pixels: it only decides which shifts count,
    and the common pass counts it exactly."""

    def __init__(self, rows, cols, half=False, max_turn=MAX_TURN):
        # half: the touches at every second pixel, the band and lengths in
        # their samples (a quarter of the transforms; what a template's
        # stored ridge image at half resolution would give). max_turn: the
        # largest turn the probe's canvas holds whole (90: any).
        self.half_res = half
        unit = 2 if half else 1
        rows, cols = (rows + unit - 1) // unit, (cols + unit - 1) // unit
        self.rows, self.cols = rows, cols
        band = (BAND[0] * unit, BAND[1] * unit)
        self.unit, self.taper, self.local = unit, 2.0 / unit, max(1, int(round(LOCAL / unit)))
        self.cell = CELL // unit
        # The band ends below a quarter cycle a sample only at full
        # resolution: the first pass's every-second-shift surface needs it.
        self.step = 2 if band[1] < 0.25 else 1
        if max_turn >= 90:
            # Any turn: the touch's diagonal each way.
            self.crows = self.ccols = int(math.ceil(math.hypot(rows, cols))) + 2
        else:
            t = math.radians(max_turn)
            self.crows = int(math.ceil(rows * math.cos(t) + cols * math.sin(t))) + 2
            self.ccols = int(math.ceil(cols * math.cos(t) + rows * math.sin(t))) + 2
        fast = lambda n: 4 * sfft.next_fast_len((n + 3) // 4, real=True)
        self.size = (fast(rows + self.crows - 1), fast(cols + self.ccols - 1))
        self.cells = (self.size[0] // self.cell, self.size[1] // self.cell)
        fy = np.fft.fftfreq(self.size[0])[:, None]
        fx = np.fft.rfftfreq(self.size[1])[None, :]
        r = np.hypot(fy, fx)
        self.band = np.flatnonzero((r >= band[0]) & (r <= band[1]))
        self.half = (self.size[0], self.size[1] // 2 + 1)
        full = np.hypot(np.fft.fftfreq(self.size[0])[:, None], np.fft.fftfreq(self.size[1])[None, :])
        # A touch against itself peaks at 1: the band's count over the whole
        # (two-sided) spectrum, as the inverse transform sums it.
        self.scale = self.size[0] * self.size[1] / float(((full >= band[0]) & (full <= band[1])).sum())
        # The band ends below a quarter cycle a pixel, so a transform of half
        # the size gives the surface at every second shift exactly (the
        # first pass's turns are weighed there, the best ones again at every
        # shift).
        self.coarse = (self.size[0] // 2, self.size[1] // 2)
        self.coarse_half = (self.coarse[0], self.coarse[1] // 2 + 1)
        ry, cx = self.band // self.half[1], self.band % self.half[1]
        self.coarse_band = np.where(ry < self.coarse[0], ry, ry - self.coarse[0]) * self.coarse_half[1] + cx
        # Every shift's nearest cell shift.
        self.cell_index = {
            False: (np.rint(np.arange(self.size[0]) / self.cell).astype(int) % self.cells[0],
                    np.rint(np.arange(self.size[1]) / self.cell).astype(int) % self.cells[1]),
            True: (np.rint(np.arange(self.coarse[0]) * 2 / self.cell).astype(int) % self.cells[0],
                   np.rint(np.arange(self.coarse[1]) * 2 / self.cell).astype(int) % self.cells[1])}

    def spectrum(self, a):
        """The band of a plane's spectrum (complex64, the band's bins)."""
        f = sfft.rfft2(np.asarray(a, dtype=np.float32), s=self.size, workers=1)
        return f.reshape(-1)[self.band]

    def cell_spectrum(self, mask):
        """The spectrum of a skin mask's counts on cells of CELL x CELL."""
        rows, cols = mask.shape
        c = self.cell
        m = np.zeros((-(-rows // c) * c, -(-cols // c) * c), dtype=np.float32)
        m[:rows, :cols] = mask
        counts = m.reshape(m.shape[0] // c, c, m.shape[1] // c, c).sum(axis=(1, 3))
        return sfft.rfft2(counts, s=self.cells, workers=1)

    def poc(self, cross, coarse=False):
        """The phase-only correlation surface(s) of cross spectra over the
        band (the last axis), whitened here; coarse: at every second shift."""
        cross = cross / np.maximum(np.abs(cross), 1e-20)
        lead = cross.shape[:-1]
        size, half, at = (self.coarse, self.coarse_half, self.coarse_band) if coarse else \
            (self.size, self.half, self.band)
        full = np.zeros(lead + (half[0] * half[1],), dtype=np.complex64)
        full[..., at] = cross
        scale = self.scale / 4 if coarse else self.scale
        return sfft.irfft2(full.reshape(lead + half), s=size, workers=1) * scale

    def overlap(self, cells_a, cells_b, coarse=False):
        """The pixels two skins share at every shift (as poc's surfaces),
        from their cell counts."""
        o = sfft.irfft2(cells_a * np.conj(cells_b), s=self.cells, workers=1) / (self.cell * self.cell)
        rows, cols = self.cell_index[coarse]
        return o[..., rows, :][..., cols]

    def shift(self, k0, k1):
        """The signed shift (rows, columns) of a correlation surface's index."""
        return (k0 - self.size[0] if k0 >= self.rows else k0, k1 - self.size[1] if k1 >= self.cols else k1)

    def turned(self, signal, skin, angle):
        """The probe's signal and skin placed at the canvas's centre and turned
        by angle degrees (scipy's sense) about it."""
        r0 = (self.crows - self.rows) // 2
        c0 = (self.ccols - self.cols) // 2
        s = np.zeros((self.crows, self.ccols))
        m = np.zeros((self.crows, self.ccols))
        s[r0:r0 + self.rows, c0:c0 + self.cols] = signal
        m[r0:r0 + self.rows, c0:c0 + self.cols] = skin
        if angle:
            s = ndimage.rotate(s, angle, reshape=False, order=1)
            m = ndimage.rotate(m, angle, reshape=False, order=1)
        return s, m > 0.5


class Touch:
    """A stored touch's spectra and planes."""

    def __init__(self, geo, img):
        self.signal, self.skin = prepare(img, geo.half_res)
        self.f = geo.spectrum(self.signal * soft(self.skin, geo.taper))
        self.fm = geo.cell_spectrum(self.skin)


class Turn:
    """The probe at one turn: its planes and spectra."""

    def __init__(self, geo, signal, skin, angle):
        self.angle = angle
        self.signal, self.skin = geo.turned(signal, skin, angle)
        self.area = max(1, int(self.skin.sum()))
        self.f = geo.spectrum(self.signal * soft(self.skin, geo.taper))
        self.fm = geo.cell_spectrum(self.skin)


def surfaces(geo, touch, f, fm, coarse=False):
    """The phase-only correlation and the overlap (pixels) of a stored touch
    with the probe spectra f, fm (a turn or a stack of turns) over every
    shift: index (r, c) is the probe's canvas moved by (r, c) onto the
    stored touch, modulo the transform size (coarse: by 2r, 2c)."""
    return geo.poc(touch.f * np.conj(f), coarse), geo.overlap(touch.fm, fm, coarse)


def peaks(geo, poc, overlap, areas):
    """Per turn: (score, peak, share, k0, k1) at the highest peak among the
    shifts where the probe's skin is covered by MIN_SHARE or more."""
    out = []
    for i in range(poc.shape[0]):
        share = overlap[i] / areas[i]
        p = np.where(share >= MIN_SHARE, poc[i], -np.inf)
        k = np.unravel_index(int(np.argmax(p)), p.shape)
        if not np.isfinite(p[k]):
            out.append((0.0, 0.0, 0.0, 0, 0))
            continue
        s = float(share[k])
        out.append((float(poc[i][k]) * math.sqrt(s), float(poc[i][k]), s, int(k[0]), int(k[1])))
    return out


def moved(a, dy, dx, shape):
    """out[y, x] = a[y - dy, x - dx] over shape (zero outside a)."""
    out = np.zeros(shape, dtype=a.dtype)
    y0, y1 = max(0, dy), min(shape[0], a.shape[0] + dy)
    x0, x1 = max(0, dx), min(shape[1], a.shape[1] + dx)
    if y0 < y1 and x0 < x1:
        out[y0:y1, x0:x1] = a[y0 - dy:y1 - dy, x0 - dx:x1 - dx]
    return out


def common_pass(geo, touch, turn, k0, k1):
    """Both touches cut to the skin they share at the pose (the turn, the
    shift index k0, k1), correlated again; the peak within LOCAL pixels of
    the shift, times the square root of the probe's share covered."""
    dy, dx = geo.shift(k0, k1)
    on_stored = touch.skin & moved(turn.skin, dy, dx, touch.skin.shape)
    on_probe = turn.skin & moved(touch.skin, -dy, -dx, turn.skin.shape)
    n = int(on_stored.sum())
    if n == 0:
        return 0.0
    a = geo.spectrum(touch.signal * soft(on_stored, geo.taper))
    b = geo.spectrum(turn.signal * soft(on_probe, geo.taper))
    poc = geo.poc(a * np.conj(b))
    rows = np.arange(k0 - geo.local, k0 + geo.local + 1) % geo.size[0]
    cols = np.arange(k1 - geo.local, k1 + geo.local + 1) % geo.size[1]
    peak = float(poc[np.ix_(rows, cols)].max())
    return peak * math.sqrt(n / turn.area)


class Probe:
    """A probe touch with its turns of the first pass."""

    def __init__(self, geo, img, planes=None):
        # planes: the touch's (signal, skin) made already; then no turn is
        # made until asked for (a pose given needs only its own).
        self.geo = geo
        self.extra = {}
        if planes is not None:
            self.signal, self.skin = planes
            self.turns = []
            return
        self.signal, self.skin = prepare(img, geo.half_res)
        self.turns = [Turn(geo, self.signal, self.skin, a) for a in ANGLES]
        self.f = np.stack([t.f for t in self.turns])
        self.fm = np.stack([t.fm for t in self.turns])
        self.areas = [t.area for t in self.turns]

    def turn(self, angle):
        if angle in ANGLES and self.turns:
            return self.turns[ANGLES.index(angle)]
        if angle not in self.extra:
            self.extra[angle] = Turn(self.geo, self.signal, self.skin, angle)
        return self.extra[angle]

    def first(self, touch):
        """Per turn of the first pass at every second shift: (score, peak,
        share, k0, k1)."""
        coarse = self.geo.step == 2
        poc, overlap = surfaces(self.geo, touch, self.f, self.fm, coarse)
        k = self.geo.step
        return [(s, p, a, k * k0, k * k1) for s, p, a, k0, k1 in peaks(self.geo, poc, overlap, self.areas)]

    def exact(self, touch, i):
        """Turn i of the first pass at every shift: (score, peak, share, k0, k1)."""
        t = self.turns[i]
        poc, overlap = surfaces(self.geo, touch, t.f[None], t.fm[None])
        return peaks(self.geo, poc, overlap, [t.area])[0]

    def refine(self, touch, angle, found):
        """The best (score, angle, k0, k1) of the found turn and those about it."""
        best = (found[0], float(angle), found[3], found[4])
        for d in REFINE:
            t = self.turn(angle + d)
            poc, overlap = surfaces(self.geo, touch, t.f[None], t.fm[None])
            s = peaks(self.geo, poc, overlap, [t.area])[0]
            if s[0] > best[0]:
                best = (s[0], angle + d, s[3], s[4])
        return best


def compare_attempt(probe, touches, angles):
    """An attempt's scores over its stored touches, the first pass taken over
    the turns `angles` (indices into ANGLES): (first pass, rotated, refined,
    the refined pose: touch index, angle, dy, dx)."""
    firsts = []
    for j, (touch, coarse, exact) in enumerate(touches):
        for i in sorted(angles, key=lambda a: -coarse[a][0])[:EXACT]:
            if i not in exact:
                exact[i] = probe.exact(touch, i)
        i = max((i for i in exact if i in angles), key=lambda i: exact[i][0])
        firsts.append((exact[i][0], j, i))
    firsts.sort(key=lambda t: (-t[0], t[1]))
    first = firsts[0][0] if firsts else 0.0
    rotated, refined, pose = 0.0, 0.0, (-1, 0.0, 0, 0)
    for score, j, i in firsts[:TOP]:
        touch, _, exact = touches[j]
        s, angle, k0, k1 = probe.refine(touch, ANGLES[i], exact[i])
        rotated = max(rotated, s)
        if s <= 0:
            continue
        c = common_pass(probe.geo, touch, probe.turn(angle), k0, k1)
        if c > refined:
            dy, dx = probe.geo.shift(k0, k1)
            refined, pose = c, (j, angle, dy * probe.geo.unit, dx * probe.geo.unit)
    return first, rotated, refined, pose


# Poses in one convention, fp_ridge_check's: a point S = (x, y) of the stored
# touch (x to the right, y down, in its pixels from the first pixel's
# centre) lies at R(theta) S + d of the probe, R turning from +x towards +y.

def rot(deg):
    """R(deg): from +x towards +y (with y down, clockwise as seen)."""
    t = math.radians(deg)
    return np.array([[math.cos(t), -math.sin(t)], [math.sin(t), math.cos(t)]])


def wrap(deg):
    """An angle in degrees to -180 < deg <= 180."""
    deg = math.fmod(deg, 360.0)
    return deg - 360.0 if deg > 180.0 else deg + 360.0 if deg <= -180.0 else deg


def canvas_frame(geo):
    """The probe canvas's centre (about which scipy turns it) and the
    probe's offset on it, both (x, y)."""
    cc = np.array([(geo.ccols - 1) / 2.0, (geo.crows - 1) / 2.0])
    offset = np.array([(geo.ccols - geo.cols) // 2, (geo.crows - geo.rows) // 2], dtype=np.float64)
    return cc, offset


def tool_to_common(geo, angle, dy, dx):
    """This tool's pose (the probe's canvas turned by `angle` degrees about
    its centre, scipy's sense, then moved by (dy, dx) onto the stored
    touch; full resolution) as (theta, d). scipy's turn by a carries a
    canvas point p to cc + R(-a) (p - cc), so the stored point S of probe
    point P is R(-a) (P + offset - cc) + cc + (dx, dy), and
    P = R(a) S + cc - offset - R(a) (cc + (dx, dy))."""
    cc, offset = canvas_frame(geo)
    r = rot(angle)
    return float(angle), cc - offset - r @ (cc + np.array([dx, dy], dtype=np.float64))


def common_to_tool(geo, theta, d):
    """(theta, d) as this tool's pose (angle, dy, dx), the shift unrounded."""
    cc, offset = canvas_frame(geo)
    m = rot(-theta) @ (cc - offset - np.asarray(d, dtype=np.float64)) - cc
    return float(theta), float(m[1]), float(m[0])


RIDGE_STEP = 2  # pixels a sample of the library's ridge image at the sensors' resolution


def ridge_to_common(deg, dx, dy, step=RIDGE_STEP):
    """fp_ridge_check's single pose (single_deg, single_dx, single_dy: counted
    from the ridge images' first sample, whose centre is pixel
    (step - 1) / 2 each way as it is the mean of step x step pixels) as
    (theta, d)."""
    theta = wrap(deg)
    c = np.full(2, (step - 1) / 2.0)
    return theta, np.array([dx, dy], dtype=np.float64) + c - rot(theta) @ c


def probe_centre_on_stored(theta, d, rows, cols):
    """Where the probe's centre lies on the stored touch, (x, y)."""
    p = np.array([(cols - 1) / 2.0, (rows - 1) / 2.0])
    return rot(-theta) @ (p - np.asarray(d, dtype=np.float64))


def at_pose(geo, probe, touch, theta, d, turns=(-1.0, 0.0, 1.0)):
    """The common pass at a pose given (theta, d) and turns about it: the
    best over the turns of both touches cut to the skin they share there,
    the peak within LOCAL pixels of the shift (geo's canvas must hold the
    turn: Geometry(..., max_turn=90) holds any)."""
    angle, dy, dx = common_to_tool(geo, theta, d)
    k0, k1 = int(round(dy)) % geo.size[0], int(round(dx)) % geo.size[1]
    return max(common_pass(geo, touch, probe.turn(angle + t), k0, k1) for t in turns)


# The turn between two touches from their spectra's magnitude: the energy
# of the ridge band by direction (1 degree bins, modulo 180), the probe's
# against the stored touch's correlated over every turn.

ENERGY_WEIGHTS = {'magnitude': lambda m: m, 'power': lambda m: m * m, 'sqrt': lambda m: np.sqrt(m),
                  'log': lambda m: np.log1p(m / max(float(np.median(m)), 1e-12))}


def direction_energy(geo, signal, skin, weigh='magnitude', smooth=2.0):
    """A touch's spectral magnitude in the band summed by direction (180
    bins of a degree, x towards y, modulo 180), smoothed over `smooth`
    degrees, minus its mean over its norm. weigh: what is summed, the
    magnitude or its square, square root or logarithm (log1p of the
    magnitude over its median)."""
    if not hasattr(geo, 'band_direction'):
        fy = np.fft.fftfreq(geo.size[0])[:, None]
        fx = np.fft.rfftfreq(geo.size[1])[None, :]
        angle = np.degrees(np.arctan2(np.broadcast_to(fy, geo.half), np.broadcast_to(fx, geo.half)))
        geo.band_direction = np.floor(angle.reshape(-1)[geo.band]).astype(int) % 180
        # The half spectrum holds each bin off the column fx = 0 for its
        # mirror too: counted twice, as the whole spectrum counts them.
        geo.band_weight = np.where(np.broadcast_to(fx, geo.half).reshape(-1)[geo.band] > 0, 2.0, 1.0)
    mag = ENERGY_WEIGHTS[weigh](np.abs(geo.spectrum(signal * soft(skin, geo.taper))))
    e = np.bincount(geo.band_direction, weights=mag * geo.band_weight, minlength=180)
    e = ndimage.gaussian_filter1d(e, smooth, mode='wrap')
    e -= e.mean()
    return e / max(float(np.linalg.norm(e)), 1e-12)


def turn_candidates(stored, probe, k, reach=30, apart=3, peaks_only=False):
    """The k turns (whole degrees within +-reach, in the first pass's sense:
    the probe turned by one matches the stored touch) of highest
    correlation of the direction energies, each at least `apart` degrees
    from those before: [(turn, correlation)]. peaks_only: among the
    correlation's local peaks over the turns only (the ends count where
    higher than their one neighbour); else the turns next to the first,
    on its flanks, are usually the next."""
    # The probe turned by a (scipy's sense) carries direction phi to
    # phi - a: its energy at phi is the unturned probe's at phi + a.
    turns = np.arange(-reach, reach + 1)
    c = np.array([float(np.dot(stored, np.roll(probe, -int(a)))) for a in turns])
    out = []
    for _ in range(k):
        free = [i for i in range(len(turns)) if all(abs(turns[i] - t) >= apart for t, _ in out) and
                (not peaks_only or ((i == 0 or c[i] >= c[i - 1]) and (i == len(turns) - 1 or c[i] >= c[i + 1])))]
        if not free:
            break
        i = max(free, key=lambda i: c[i])
        out.append((int(turns[i]), float(c[i])))
    return out


def compare_turns(probe, touches, turns):
    """compare_attempt with each stored touch's first pass over its own
    turns (turns[j], degrees) at every shift: (first, refined, pose)."""
    geo = probe.geo
    firsts = []
    for j, touch in enumerate(touches):
        best = None
        for a in turns[j]:
            t = probe.turn(float(a))
            poc, overlap = surfaces(geo, touch, t.f[None], t.fm[None])
            s = peaks(geo, poc, overlap, [t.area])[0]
            if best is None or s[0] > best[1][0]:
                best = (float(a), s)
        if best is not None:
            firsts.append((best[1][0], j, best[0], best[1]))
    firsts.sort(key=lambda t: (-t[0], t[1]))
    first = firsts[0][0] if firsts else 0.0
    refined, pose = 0.0, (-1, 0.0, 0, 0)
    for score, j, a, found in firsts[:TOP]:
        s, angle, k0, k1 = probe.refine(touches[j], a, found)
        if s <= 0:
            continue
        c = common_pass(geo, touches[j], probe.turn(angle), k0, k1)
        if c > refined:
            dy, dx = geo.shift(k0, k1)
            refined, pose = c, (j, angle, dy, dx)
    return first, refined, pose


_STATE = {}


def _init(geo, stored, numbers):
    _STATE['geo'], _STATE['stored'], _STATE['numbers'] = geo, stored, numbers


def _probe_job(job):
    """Every attempt of one probe touch: lines (probe, finger, columns)."""
    path, label, fingers = job
    t0 = time.process_time()
    geo, stored = _STATE['geo'], _STATE['stored']
    probe = Probe(geo, read_pgm(path))
    full = list(range(len(ANGLES)))
    narrow = [i for i, a in enumerate(ANGLES) if abs(a) <= NARROW]
    out = []
    for finger in fingers:
        t1 = time.process_time()
        touches = [(touch, probe.first(touch), {}) for touch in stored[finger]]
        first, rotated, refined, pose = compare_attempt(probe, touches, full)
        first_narrow, _, narrow_refined, _ = compare_attempt(probe, touches, narrow)
        numbers = stored_numbers(finger)
        out.append((label, finger, first, first_narrow, rotated, refined, narrow_refined,
                    numbers[pose[0]] if pose[0] >= 0 else '', pose[1], pose[2], pose[3],
                    time.process_time() - t1))
    return out, time.process_time() - t0


def stored_numbers(finger):
    return _STATE['numbers'][finger]


def read_corpus(images):
    """finger -> (set, enrolment touch numbers, every touch number)."""
    rows = read_csv(os.path.join(images, 'corpus.csv'), ('finger', 'impression'))
    fingers = {}
    for r in rows:
        e = fingers.setdefault(r['finger'], (r.get('set', '0'), [], []))
        e[2].append(r['impression'])
        if r.get('role', 'enrol') == 'enrol':
            e[1].append(r['impression'])
    return fingers


def read_inputs(args, ridge=False):
    """(fingers, attempts, ridge file or None) of a command's --images,
    --attempts (and --ridge); a file that cannot be read or is not what it
    should be ends the run with a message."""
    try:
        fingers = read_corpus(args.images)
        attempts = read_csv(args.attempts, ('probe', 'finger', 'kind'))
        rows = read_ridge(args.ridge) if ridge else None
    except (OSError, ValueError) as e:
        raise InputError('%s' % e)
    except KeyError as e:
        raise InputError('%s/corpus.csv has no column %s' % (args.images, e))
    if not attempts or 'probe' not in attempts[0] or 'finger' not in attempts[0]:
        raise InputError('%s holds no fp_eval attempts' % args.attempts)
    return fingers, attempts, rows


def offered_touches(fingers, summary):
    """finger -> its enrolment touch numbers the project saw: with fp_eval's
    summary, those numbered up to the touches its enrolment was offered
    (fp_eval offers impressions 1, 2, ... in turn, by number); without, all."""
    offered = {f: list(v[1]) for f, v in fingers.items()}
    if summary:
        try:
            with open(summary) as f:
                n = {e['finger']: int(e['offered']) for e in json.load(f)['enrolments']}
        except (OSError, ValueError, KeyError, TypeError) as e:
            raise InputError('--summary %s: no enrolments of fp_eval (%s)' % (summary, e))
        for finger, touches in offered.items():
            if finger in n:
                touches[:] = [t for t in touches if int(t) <= n[finger]]
    return offered


def cmd_score(args):
    fingers, attempts, _ = read_inputs(args)
    offered = offered_touches(fingers, args.summary)
    for finger, (_, enrol, _) in fingers.items():
        enrol[:] = offered[finger]
    ready_file(args.out)
    set_of = {f: v[0] for f, v in fingers.items()}
    by_probe = {}
    for a in attempts:
        finger = a['finger']
        probe_finger = a['probe'].rsplit('_', 1)[0]
        if finger not in fingers or probe_finger not in fingers:
            raise InputError('attempt %s against %s: not a finger of %s' % (a['probe'], finger, args.images))
        if a['kind'] != 'genuine' and not args.all_sets and set_of[finger] != set_of[probe_finger]:
            continue
        by_probe.setdefault(a['probe'], []).append(finger)
    needed = sorted({f for fs in by_probe.values() for f in fs})
    path = lambda label: os.path.join(args.images, '%s.pgm' % label)
    try:
        first = read_pgm(path('%s_%s' % (needed[0], fingers[needed[0]][1][0])))
        geo = Geometry(*first.shape, half=args.half)
        stored = {f: [Touch(geo, read_pgm(path('%s_%s' % (f, n)))) for n in fingers[f][1]] for f in needed}
    except (OSError, ValueError, IndexError) as e:
        raise InputError('a stored touch cannot be read (%s)' % e)
    numbers = {f: fingers[f][1] for f in needed}
    jobs = [(path(p), p, fs) for p, fs in sorted(by_probe.items())]
    sys.stderr.write('poc_check.py: %d probes, %d attempts, transforms of %d x %d\n' % (
        len(jobs), sum(len(j[2]) for j in jobs), geo.size[0], geo.size[1]))
    run_jobs(args, jobs, _probe_job, _init, (geo, stored, numbers),
             'probe,finger,first,first_narrow,rotated,refined,narrow,touch,angle,dy,dx,cpu_s\n',
             '%s,%s,%.5f,%.5f,%.5f,%.5f,%.5f,%s,%g,%d,%d,%.4f\n')


def run_jobs(args, jobs, job, init, initargs, header, line_format):
    """The probes' jobs on args.jobs processes (each set up by init), their
    lines written to args.out under the header as they come, the progress
    and the CPU seconds the jobs report on stderr."""
    cpu = 0.0
    try:
        with open(args.out, 'w') as o, ProcessPoolExecutor(args.jobs, initializer=init, initargs=initargs) as ex:
            o.write(header)
            for k, (lines, seconds) in enumerate(ex.map(job, jobs, chunksize=1)):
                cpu += seconds
                for line in lines:
                    o.write(line_format % line)
                sys.stderr.write('\rpoc_check.py: %d of %d probes' % (k + 1, len(jobs)))
                sys.stderr.flush()
    except OSError as e:
        raise WriteError('%s: cannot be written (%s)' % (args.out, e.strerror or e)) from None
    sys.stderr.write('\npoc_check.py: %.0f CPU seconds\n' % cpu)


def _pose_init(geo, geo_any, geo_half, stored, offered, ridge):
    _STATE.update(geo=geo, geo_any=geo_any, geo_half=geo_half, stored=stored, offered=offered, ridge=ridge)


POSE_COLUMNS = ('at_pose', 'at_pose0', 'at_pose_half', 'own', 'est1', 'est2', 'est3')


def _pose_job(job):
    """Every attempt of one probe touch at the ridge correlation's poses:
    lines (probe, finger, columns)."""
    path, label, fingers = job
    t0 = time.process_time()
    geo, geo_any, stored, offered = _STATE['geo'], _STATE['geo_any'], _STATE['stored'], _STATE['offered']
    probe = Probe(geo, read_pgm(path))
    anywhere = Probe(geo_any, None, planes=(probe.signal, probe.skin))
    geo_half = _STATE['geo_half']
    halved = Probe(geo_half, None, planes=prepare(read_pgm(path), half=True))
    probe_dir = direction_energy(geo, probe.signal, probe.skin)
    full = list(range(len(ANGLES)))
    out = []
    for finger in fingers:
        t1 = time.process_time()
        r = _STATE['ridge'].get((label, finger))
        at, at0, at_half, own, own_pose = 0.0, 0.0, 0.0, 0.0, ('', 0.0, 0, 0)
        if r is not None and r['single_touch'] and r['single_touch'] in stored[finger]:
            touch = stored[finger][r['single_touch']]
            theta, d = ridge_to_common(float(r['single_deg']), float(r['single_dx']), float(r['single_dy']))
            at = at_pose(geo_any, anywhere, touch, theta, d)
            at0 = at_pose(geo_any, anywhere, touch, theta, d, turns=(0.0,))
            # At half resolution a sample s is pixel 2 s: the pose's shift halves.
            at_half = at_pose(geo_half, halved, touch.half, theta, d / 2.0)
            _, _, own, pose = compare_attempt(probe, [(touch, probe.first(touch), {})], full)
            if pose[0] >= 0:
                own_pose = (r['single_touch'], pose[1], pose[2], pose[3])
        touches = [stored[finger][n] for n in offered[finger]]
        candidates = [[a for a, _ in turn_candidates(t.direction, probe_dir, 3)] for t in touches]
        est = [compare_turns(probe, touches, [c[:k] for c in candidates])[1] for k in (1, 2, 3)]
        out.append((label, finger, at, at0, at_half, own) + own_pose + tuple(est) + (time.process_time() - t1,))
    return out, time.process_time() - t0


def read_keyed(path, columns, numbers=(), blank=()):
    """A CSV file's lines by (probe, finger), every one of `columns` (with
    probe and finger) present and those of `numbers` finite numbers (empty
    allowed in `blank`); ValueError naming the file, line and column
    otherwise."""
    with open(path, newline='') as f:
        reader = csv.DictReader(f)
        missing = [c for c in ('probe', 'finger') + tuple(columns) if c not in (reader.fieldnames or [])]
        if missing:
            raise ValueError('%s has no column %s' % (path, ', '.join(missing)))
        rows = {}
        for n, r in enumerate(reader, start=2):
            for c in numbers:
                v = r[c]
                if v in ('', None) and c in blank:
                    continue
                try:
                    ok = math.isfinite(float(v))
                except (TypeError, ValueError):
                    ok = False
                if not ok:
                    raise ValueError('%s line %d: %s %r is not a number' % (path, n, c, v))
            rows[(r['probe'], r['finger'])] = r
    return rows


def read_ridge(path):
    """fp_ridge_check's lines by (probe, finger); its pose wherever a
    template was placed."""
    try:
        ridge = read_keyed(path, ('single', 'single_touch', 'single_deg', 'single_dx', 'single_dy'), ('single',))
    except ValueError as e:
        if 'no column' in str(e) and 'single_deg' in str(e):
            raise ValueError('%s has no single_touch, single_deg, single_dx, single_dy (an older fp_ridge_check)'
                             % path)
        raise
    for (probe, finger), r in ridge.items():
        if r['single_touch']:
            for c in ('single_deg', 'single_dx', 'single_dy'):
                try:
                    ok = math.isfinite(float(r[c]))
                except (TypeError, ValueError):
                    ok = False
                if not ok:
                    raise ValueError('%s: %s against %s: %s %r is not a number' % (path, probe, finger, c, r[c]))
    return ridge


def cmd_pose(args):
    fingers, attempts, ridge = read_inputs(args, ridge=True)
    offered = offered_touches(fingers, args.summary)
    ready_file(args.out)
    by_probe = {}
    for a in attempts:
        key = (a['probe'], a['finger'])
        if key not in ridge:
            continue
        if a['finger'] not in fingers or a['probe'].rsplit('_', 1)[0] not in fingers:
            raise InputError('attempt %s against %s: not a finger of %s' % (a['probe'], a['finger'], args.images))
        by_probe.setdefault(a['probe'], []).append(a['finger'])
    if not by_probe:
        raise InputError('no attempt of %s is in %s' % (args.attempts, args.ridge))
    needed = sorted({f for fs in by_probe.values() for f in fs})
    path = lambda label: os.path.join(args.images, '%s.pgm' % label)
    try:
        first = read_pgm(path('%s_%s' % (needed[0], fingers[needed[0]][1][0])))
        geo = Geometry(*first.shape)
        geo_half = Geometry(*first.shape, half=True, max_turn=90.0)
        stored = {}
        for f in needed:
            stored[f] = {}
            for n in fingers[f][1]:
                t = Touch(geo, read_pgm(path('%s_%s' % (f, n))))
                t.direction = direction_energy(geo, t.signal, t.skin)
                t.half = Touch(geo_half, read_pgm(path('%s_%s' % (f, n))))
                stored[f][n] = t
    except (OSError, ValueError, IndexError) as e:
        raise InputError('a stored touch cannot be read (%s)' % e)
    geo_any = Geometry(*first.shape, max_turn=90.0)
    jobs = [(path(p), p, fs) for p, fs in sorted(by_probe.items())]
    sys.stderr.write('poc_check.py: %d probes, %d attempts\n' % (len(jobs), sum(len(j[2]) for j in jobs)))
    run_jobs(args, jobs, _pose_job, _pose_init, (geo, geo_any, geo_half, stored, offered, ridge),
             'probe,finger,%s,own_touch,own_angle,own_dy,own_dx,%s,cpu_s\n' % (
                 ','.join(POSE_COLUMNS[:4]), ','.join(POSE_COLUMNS[4:])),
             '%s,%s,%.5f,%.5f,%.5f,%.5f,%s,%g,%d,%d,%.5f,%.5f,%.5f,%.4f\n')


POC_COLUMNS = ('first', 'first_narrow', 'rotated', 'refined', 'narrow')


def read_rows(args):
    """The attempts found in every file given: genuine, ok, the project's
    score, the POC columns (and the ridge columns), the print set."""
    keyed = ('probe', 'finger')
    attempts = read_csv(args.attempts, keyed + ('kind', 'status', 'score'))
    poc = ridge = pose = None
    if args.poc:
        poc = {(r['probe'], r['finger']): r for r in read_csv(args.poc, keyed + tuple(POC_COLUMNS))}
    if args.ridge:
        ridge = {(r['probe'], r['finger']): r for r in read_csv(args.ridge, keyed + ('single', 'union') +
                                                                  tuple(extra_columns(args)))}
    if args.pose:
        pose = {(r['probe'], r['finger']): r for r in read_csv(args.pose, keyed + tuple(POSE_COLUMNS))}
    sets = {r['finger']: r['set'] for r in read_csv(args.corpus, ('finger', 'set'))} if args.corpus else {}
    rows = []
    for a in attempts:
        key = (a['probe'], a['finger'])
        p = poc.get(key) if poc is not None else {}
        if p is None or (ridge is not None and key not in ridge) or (pose is not None and key not in pose):
            continue
        r = {'genuine': a['kind'] == 'genuine', 'ok': a['status'] == 'ok',
             'project': number(a['score'], args.attempts, None, 'score') if a['score'] else 0.0, 'finger': a['finger'],
             'set': sets.get(a['finger'])}
        for c in poc_columns(args):
            r[c] = number(pose[key][c] if c in POSE_COLUMNS else p[c], args.pose if c in POSE_COLUMNS else args.poc,
                          None, c)
        if ridge is not None:
            for c in ['single', 'union'] + extra_columns(args):
                r[c] = number(ridge[key][c], args.ridge, None, c)
        rows.append(r)
    return rows


def poc_columns(args):
    return (list(POC_COLUMNS) if args.poc else []) + (list(POSE_COLUMNS) if getattr(args, 'pose', None) else [])


def extra_columns(args):
    return [c for c in (args.extra or '').split(',') if c] if args.ridge else []


FARS = (1e-2, 1e-3, 0.0)
# The fit's ridge on its weights: the classes part almost fully on the
# training sets, and unbounded weights would put the held-out folds' scores
# on scales too far apart to pool.
RIDGE = 10.0


def frr_cells(rows, rule):
    """'FRR % (count)' at each of FARS: a failed attempt is a reject."""
    genuine = [rule(r) if r['ok'] else -math.inf for r in rows if r['genuine']]
    impostor = [rule(r) if r['ok'] else -math.inf for r in rows if not r['genuine']]
    return ['%.1f %% (%d)' % frr_at(genuine, impostor, far)[:2] for far in FARS]


def zero_kept_cells(rows, fused, alone):
    """The fused rule where the project scores above 0; where it rejected
    early (0), the POC alone. Each group's threshold admits the share F of
    its own impostor attempts."""
    cells = []
    genuine = [r for r in rows if r['genuine']]
    for far in FARS:
        passed = 0
        for group, rule in ((lambda r: r['project'] > 0, fused), (lambda r: r['project'] <= 0, alone)):
            imp = [rule(r) if r['ok'] else -math.inf for r in rows if not r['genuine'] and group(r)]
            threshold = threshold_at(imp, far)
            passed += sum(1 for r in genuine if group(r) and r['ok'] and rule(r) > threshold)
        rejected = len(genuine) - passed
        cells.append('%.1f %% (%d)' % (100.0 * rejected / len(genuine), rejected))
    return cells


def project_kind(args):
    """(FUSED, NOT_FUSED or NOT_KNOWN, what) of the attempts' run, else an exit."""
    try:
        return project_score.kind(args.attempts, args.summary)
    except ValueError as e:
        raise InputError('%s' % e)


def cmd_report(args):
    rows = read_rows(args)
    fused, kind = project_kind(args)
    genuine = [r for r in rows if r['genuine']]
    impostor = [r for r in rows if not r['genuine']]
    if not genuine or len(impostor) < 2:
        raise InputError('too few attempts in common')
    names = ['project'] + poc_columns(args) + (['single', 'union'] + extra_columns(args) if args.ridge else [])
    norm = impostor_norms(rows, names)

    def z(n, r, norm=norm):
        return (r[n] - norm[n][0]) / norm[n][1]

    early = [r for r in genuine if r['project'] <= 0]
    print('%d genuine attempts (%d failed, %d scored 0 by the project), %d impostor attempts (%d failed, %d '
          'scored 0)' % (len(genuine), sum(1 for r in genuine if not r['ok']), len(early), len(impostor),
                         sum(1 for r in impostor if not r['ok']), sum(1 for r in impostor if r['project'] <= 0)))
    print(project_score.line(kind))
    if args.ridge and fused is not project_score.NOT_FUSED:
        print('%sthe rows adding the ridge file\'s single or union to the project\'s count the ridge evidence twice '
              '(the project\'s score holds it once)' % ('' if fused is project_score.FUSED else 'where it is fused, '))
    for n in names[1:]:
        g = sorted(r[n] for r in genuine if r['ok'])
        i = sorted(r[n] for r in impostor if r['ok'])
        print('  %s: genuine median %.3f, 5th percentile %.3f; impostor median %.3f, 99th percentile %.3f, '
              'highest %.3f' % (n, g[len(g) // 2], g[len(g) // 20], i[len(i) // 2], i[int(0.99 * len(i))], i[-1]))
    print('| score | FRR at FAR 1e-2 | FRR at FAR 1e-3 | FRR above every impostor |')
    print('|---|---|---|---|')
    table = [(n + ' alone' if n != 'project' else 'project (shipped)', lambda r, n=n: r[n]) for n in names]
    for n in names[1:]:
        fused = lambda r, n=n: z('project', r) + z(n, r)
        table.append(('project + %s' % n, fused))
        table.append(('project + %s, 0 never' % n, lambda r, f=fused: f(r) if r['project'] > 0 else -math.inf))
    for n in extra_columns(args) + (poc_columns(args) if args.ridge else []):
        # Beside the ridge correlation fused once more: what the column adds to it.
        fused = lambda r, n=n: z('project', r) + z('single', r) + z(n, r)
        table.append(('project + single + %s' % n, fused))
        table.append(('project + single + %s, 0 never' % n, lambda r, f=fused: f(r) if r['project'] > 0 else -math.inf))
    for name, rule in table:
        print('| %s | %s |' % (name, ' | '.join(frr_cells(rows, rule))))
    for n in poc_columns(args) + extra_columns(args):
        cells = zero_kept_cells(rows, lambda r, n=n: z('project', r) + z(n, r), lambda r, n=n: r[n])
        print('| project + %s, 0 kept | %s |' % (n, ' | '.join(cells)))
    if args.corpus and args.poc:
        sets = sorted({r['set'] for r in rows if r['set'] is not None})
        features = [('project', 'refined')] + ([('project', 'single', 'refined')] if args.ridge else [])
        print('\nlogistic, cross-validated over the sets %s (held-out scores pooled; features normalised on '
              'the other sets\' impostor attempts, and whether the project scored 0):' % ', '.join(sets))
        print('| features | FRR at FAR 1e-2 | FRR at FAR 1e-3 | FRR above every impostor |')
        print('|---|---|---|---|')
        for cols in features:
            held = {}
            for s in sets:
                train = [r for r in rows if r['set'] != s and r['ok']]
                # Normalised on the training sets' impostors only: the held-out
                # set's scores must not shape its own fit.
                fold = impostor_norms(train, cols)
                vec = lambda r, fold=fold: [z(k, r, fold) for k in cols] + [1.0 if r['project'] <= 0 else 0.0]
                w = logistic([vec(r) for r in train], [1 if r['genuine'] else 0 for r in train], ridge=RIDGE)
                print('  without set %s: %s' % (s, ', '.join('%.2f' % a for a in w)))
                for r in rows:
                    if r['set'] == s:
                        held[id(r)] = sum(a * b for a, b in zip(w, vec(r) + [1.0]))
            cells = frr_cells([r for r in rows if id(r) in held], lambda r: held[id(r)])
            print('| %s | %s |' % (' + '.join(cols) + ' + 0', ' | '.join(cells)))


def median(values):
    return statistics.median(values) if values else float('nan')


def share(n, total):
    return '%d (%.0f %%)' % (n, 100.0 * n / total) if total else '0'


def cmd_poses(args):
    """The refined pose beside the ridge correlation's per genuine attempt,
    by what the fused rule does with the attempt."""
    try:
        attempts = read_keyed(args.attempts, ('kind', 'status', 'score'), ('score',), blank=('score',))
        poc = read_keyed(args.poc, ('refined', 'touch', 'angle', 'dy', 'dx'), ('refined', 'angle', 'dy', 'dx'))
        ridge = read_ridge(args.ridge)
        pose = None
        if args.pose:
            pose = read_keyed(args.pose, ('at_pose', 'own', 'own_touch', 'own_angle', 'own_dy', 'own_dx'),
                              ('at_pose', 'own', 'own_angle', 'own_dy', 'own_dx'))
        with open(os.path.join(args.images, 'corpus.csv'), newline='') as f:
            corpus = {}
            for n, r in enumerate(csv.DictReader(f), start=2):
                try:
                    corpus['%s_%s' % (r['finger'], r['impression'])] = dict(r, x=float(r['x']), y=float(r['y']))
                except (KeyError, TypeError, ValueError):
                    raise ValueError('%s/corpus.csv line %d: no finger, impression, print, x, y' % (args.images, n))
                if r.get('print') is None:
                    raise ValueError('%s/corpus.csv line %d: no print' % (args.images, n))
    except (OSError, ValueError) as e:
        raise InputError('%s' % e)
    _, kind = project_kind(args)
    keys = [k for k in attempts if k in poc and k in ridge and (pose is None or k in pose)]
    if not keys:
        raise InputError('the files hold no attempt in common')
    for k in keys:
        touches = [(k[1], poc[k]['touch']), (k[1], ridge[k]['single_touch'])] + (
            [(k[1], pose[k]['own_touch'])] if pose is not None else [])
        if attempts[k]['kind'] == 'genuine':
            for t in touches:
                if t[1] and '%s_%s' % t not in corpus:
                    raise InputError('%s against %s: touch %s_%s is not in %s/corpus.csv' % (
                        k[0], k[1], t[0], t[1], args.images))
    if sum(1 for k in keys if attempts[k]['kind'] != 'genuine' and attempts[k]['status'] == 'ok') < 2 or \
            not any(attempts[k]['kind'] == 'genuine' for k in keys):
        raise InputError('too few attempts in common (genuine, and two verified impostor ones)')
    rows = []
    for k in keys:
        a = attempts[k]
        rows.append({'key': k, 'genuine': a['kind'] == 'genuine', 'ok': a['status'] == 'ok',
                     'project': float(a['score']) if a['score'] else 0.0, 'refined': float(poc[k]['refined'])})
    norm = impostor_norms(rows, ('project', 'refined'))
    z = lambda n, r: (r[n] - norm[n][0]) / norm[n][1]
    rules = {'project': lambda r: r['project'], 'fused': lambda r: z('project', r) + z('refined', r)}
    accept = {}
    for name, rule in rules.items():
        genuine = [rule(r) if r['ok'] else -math.inf for r in rows if r['genuine']]
        impostor = [rule(r) if r['ok'] else -math.inf for r in rows if not r['genuine']]
        threshold = frr_at(genuine, impostor, args.far)[2]
        accept[name] = lambda r, rule=rule, t=threshold: r['ok'] and rule(r) > t
    classes = (('rescued (the project rejects, fused accepts)',
                lambda r: not accept['project'](r) and accept['fused'](r)),
               ('accepted by both', lambda r: accept['project'](r) and accept['fused'](r)),
               ('rejected by both', lambda r: not accept['project'](r) and not accept['fused'](r)),
               ('lost (the project accepts, fused rejects)', lambda r: accept['project'](r) and not accept['fused'](r)))
    first = read_pgm(os.path.join(args.images, '%s.pgm' % keys[0][0]))
    rows_px, cols_px = first.shape
    geo = Geometry(rows_px, cols_px)

    def centre_on_print(touch, theta, d):
        """The probe's centre on the stored touch's print (x, y), and the print."""
        c = corpus.get('%s_%s' % (touch[0], touch[1]))
        s = probe_centre_on_stored(theta, d, rows_px, cols_px)
        return c['print'], s + np.array([float(c['x']), float(c['y'])])

    def compare(a, b):
        """Turn difference and the centre's distance of two poses (touch,
        theta, d): (None, None) where the two stored touches come from
        different prints (each cut from its print unturned: the touches of
        one print share its frame, those of two prints do not)."""
        pa, ca = centre_on_print(a[0], a[1], a[2])
        pb, cb = centre_on_print(b[0], b[1], b[2])
        if pa != pb:
            return None, None
        return wrap(a[1] - b[1]), float(np.linalg.norm(ca - cb))

    estimate_cache = {}

    def direction(label):
        if label not in estimate_cache:
            signal, skin = prepare(read_pgm(os.path.join(args.images, '%s.pgm' % label)))
            estimate_cache[label] = direction_energy(geo, signal, skin, args.weigh, args.smooth)
        return estimate_cache[label]

    data = []
    for r in rows:
        if not r['genuine']:
            continue
        probe, finger = r['key']
        p, q = poc[r['key']], ridge[r['key']]
        e = {'row': r, 'numpy': None, 'ridge': None, 'own': None}
        if p['touch']:
            theta, d = tool_to_common(geo, float(p['angle']), round(float(p['dy'])), round(float(p['dx'])))
            e['numpy'] = ((finger, p['touch']), theta, d)
        if q['single_touch']:
            theta, d = ridge_to_common(float(q['single_deg']), float(q['single_dx']), float(q['single_dy']))
            e['ridge'] = ((finger, q['single_touch']), theta, d)
        if pose is not None and pose[r['key']]['own_touch']:
            o = pose[r['key']]
            theta, d = tool_to_common(geo, float(o['own_angle']), round(float(o['own_dy'])),
                                      round(float(o['own_dx'])))
            e['own'] = ((finger, o['own_touch']), theta, d)
        if e['numpy'] is not None:
            cands = turn_candidates(direction('%s_%s' % (finger, p['touch'])), direction(probe), 3)
            peaks = turn_candidates(direction('%s_%s' % (finger, p['touch'])), direction(probe), 3, peaks_only=True)
            e['hits'] = [any(abs(t - float(p['angle'])) <= 3.0 for t, _ in c[:k])
                         for c, k in ((cands, 1), (cands, 2), (cands, 3), (peaks, 3))]
            # The second and third turns next to one taken before (3 degrees
            # away): the flanks of a peak, not a peak of their own.
            e['flanks'] = (sum(1 for k in range(1, len(cands)) if min(abs(cands[k][0] - t) for t, _ in cands[:k]) == 3),
                           len(cands) - 1)
        data.append(e)

    genuine = sum(1 for r in rows if r['genuine'])
    print('%d genuine attempts, %d impostor attempts in common; FAR %g: the project accepts %d, fused %d' % (
        genuine, len(rows) - genuine, args.far, sum(1 for r in rows if r['genuine'] and accept['project'](r)),
        sum(1 for r in rows if r['genuine'] and accept['fused'](r))))
    print(project_score.line(kind))
    pairs = [('refined against the ridge correlation', 'numpy', 'ridge')]
    if pose is not None:
        pairs.append(('the search on the ridge correlation\'s template against its pose', 'own', 'ridge'))
    for title, x, y in pairs:
        print('\n%s (where both stored touches come from one print: turn, the refined minus the ridge '
              'correlation\'s, degrees; centre: the probe\'s centre on that print):' % title)
        print('| attempts | count | both placed | same template | same print | turn within 3 deg | '
              '|turn| median | centre within 5 px | centre median, px |%s' % (
                  ' apart | the ridge pose scores higher |' if x == 'own' else ''))
        print('|---|---|---|---|---|---|---|---|---|%s' % ('---|---|' if x == 'own' else ''))
        for name, member in classes:
            group = [e for e in data if member(e['row'])]
            placed = [e for e in group if e[x] is not None and e[y] is not None]
            same = [e for e in placed if e[x][0] == e[y][0]]
            cmp = [compare(e[x], e[y]) for e in placed]
            turns = [abs(t) for t, _ in cmp if t is not None]
            centres = [c for _, c in cmp if c is not None]
            line = '| %s | %d | %d | %s | %s | %s | %.1f | %s | %.1f |' % (
                name, len(group), len(placed), share(len(same), len(placed)), share(len(centres), len(placed)),
                share(sum(1 for t in turns if t <= 3.0), len(turns)), median(turns),
                share(sum(1 for c in centres if c <= 5.0), len(centres)), median(centres))
            if x == 'own':
                # Where the two poses part (a turn beyond 3 degrees or the
                # centre beyond 5 pixels): which one the common pass prefers.
                apart = [e for e, (t, c) in zip(placed, cmp) if abs(t) > 3.0 or c > 5.0]
                higher = sum(1 for e in apart if float(pose[e['row']['key']]['at_pose']) >
                             float(pose[e['row']['key']]['own']))
                line += ' %d | %s |' % (len(apart), share(higher, len(apart)))
            print(line)
    if args.list:
        print('\nrescued attempts: the project\'s score, refined (template, turn), the ridge correlation\'s '
              '(template, turn), the difference to the refined pose (turn; centre, px, where one print)%s:' % (
                  '; at_pose; own (turn, and its difference to the ridge pose)' if pose is not None else ''))
        for e in data:
            if not classes[0][1](e['row']):
                continue
            key, p, q = e['row']['key'], poc[e['row']['key']], ridge[e['row']['key']]
            line = '  %s against %s: %g; %.3f (%s, %+.1f); %s (%s, %+.1f)' % (
                key[0], key[1], e['row']['project'], float(p['refined']), p['touch'] or '-', float(p['angle']),
                q['single'], q['single_touch'] or '-', wrap(float(q['single_deg'] or 0)))
            if e['numpy'] is not None and e['ridge'] is not None:
                turn, centre = compare(e['numpy'], e['ridge'])
                line += ', %s' % ('%+.1f, %.1f' % (turn, centre) if turn is not None else 'another print')
            if pose is not None:
                o = pose[key]
                line += '; %.3f; %.3f (%+.1f' % (float(o['at_pose']), float(o['own']), float(o['own_angle']))
                if e['own'] is not None and e['ridge'] is not None:
                    turn, centre = compare(e['own'], e['ridge'])
                    line += ', %+.1f, %.1f' % (turn, centre)
                line += ')'
            print(line)
    print('\nthe turn estimate (energy by direction) against the refined turn on its template: a candidate '
          'within 3 degrees among the first 1 / 2 / 3 (and among the first 3 of the correlation\'s local peaks)')
    print('| attempts | count | top 1 | top 2 | top 3 | top 3 peaks | refined turn beyond 7 deg |')
    print('|---|---|---|---|---|---|---|')
    for name, member in classes + (('every genuine attempt', lambda r: True),):
        group = [e for e in data if member(e['row']) and 'hits' in e]
        print('| %s | %d | %s | %s | %s | %s | %s |' % (
            name, len(group), *(share(sum(1 for e in group if e['hits'][k]), len(group)) for k in range(4)),
            share(sum(1 for e in group if abs(float(poc[e['row']['key']]['angle'])) > 7.0), len(group))))
    flanks = [e['flanks'] for e in data if 'flanks' in e]
    print('the estimate\'s second and third turns 3 degrees from one taken before (a flank of its peak): %d of %d'
          % (sum(f for f, _ in flanks), sum(n for _, n in flanks)))


DRAWN_TURNS = (-24, -12, -5, 0, 7, 16, 27)


def cmd_drawn(args):
    """A folder of touches cut from one print at known places (two stored
    touches, probes of the print turned about its centre by known angles),
    or with --ridge that folder's fp_ridge_check poses and this tool's
    refined poses against the known ones."""
    cols, rows = args.size
    if args.ridge is None:
        try:
            big = read_pgm(args.print).astype(np.float64)
        except (OSError, ValueError) as e:
            raise InputError('%s' % e)
        if big.shape[0] < 2 * rows or big.shape[1] < 2 * cols:
            raise InputError('--print %s is smaller than twice the touch' % args.print)
        make_folder(args.out)
        cy, cx = big.shape[0] // 2, big.shape[1] // 2
        places = [(cy - rows // 2 - rows // 5, cx - cols // 2 - cols // 6),
                  (cy - rows // 2 + rows // 6, cx - cols // 2 + cols // 5)]
        lines = []
        for k, (y, x) in enumerate(places):
            lines.append((1001, k + 1, 'enrol', big[y:y + rows, x:x + cols], x, y, 0.0))
        for k, turn in enumerate(DRAWN_TURNS):
            y = cy - rows // 2 + (k % 3 - 1) * rows // 8
            x = cx - cols // 2 + (k % 2) * cols // 8
            img = ndimage.rotate(big, turn, reshape=False, order=1, mode='reflect')[y:y + rows, x:x + cols]
            lines.append((1001, len(places) + k + 1, 'probe', img, x, y, turn))
        with open(os.path.join(args.out, 'corpus.csv'), 'w') as f:
            f.write('finger,impression,set,print,role,x,y,pad_share,turn\n')
            for finger, n, role, img, x, y, turn in lines:
                # The board's grey mean and spread, dark staying dark.
                img = np.clip((img - img.mean()) / max(img.std(), 1.0) * 46.6 + 107.0, 0, 255).astype(np.uint8)
                write_pgm(os.path.join(args.out, '%d_%d.pgm' % (finger, n)), img)
                f.write('%d,%d,1,drawn.pgm,%s,%d,%d,1.0000,%g\n' % (finger, n, role, x, y, turn))
        print('poc_check.py: %d touches of %s in %s' % (len(lines), size_text(cols, rows), args.out))
        return
    try:
        with open(os.path.join(args.out, 'corpus.csv'), newline='') as f:
            corpus = {'%s_%s' % (r['finger'], r['impression']): r for r in csv.DictReader(f)}
        ridge = read_ridge(args.ridge)
    except (OSError, ValueError, KeyError) as e:
        raise InputError('%s' % e)
    big_centre = None
    geo = Geometry(rows, cols)
    stored = {k: Touch(geo, read_pgm(os.path.join(args.out, '%s.pgm' % k)))
              for k, r in corpus.items() if r['role'] == 'enrol'}
    print('| probe | turn | template | ridge: turn error, centre error (px) | refined: template, turn error, '
          'centre error (px) |')
    print('|---|---|---|---|---|')
    for label, r in sorted(corpus.items(), key=lambda kv: int(kv[1]['impression'])):
        if r['role'] != 'probe':
            continue
        turn = float(r['turn'])
        # The print turned by `turn` (scipy's sense) about its centre C, cut
        # at the probe's place T_p: its pixel P shows the print's point
        # C + R(turn) (P + T_p - C); the stored touch's pixel S shows
        # S + T_s. So P = R(-turn) (S + T_s - C) + C - T_p.
        if big_centre is None:
            img = read_image(args.print)
            big_centre = np.array([(img.width - 1) / 2.0, (img.height - 1) / 2.0])

        def truth(touch):
            s = corpus[touch]
            ts = np.array([float(s['x']), float(s['y'])])
            tp = np.array([float(r['x']), float(r['y'])])
            return -turn, rot(-turn) @ (ts - big_centre) + big_centre - tp

        def errors(touch, theta, d):
            t_theta, t_d = truth(touch)
            return wrap(theta - t_theta), float(np.linalg.norm(
                probe_centre_on_stored(theta, d, rows, cols) - probe_centre_on_stored(t_theta, t_d, rows, cols)))

        q = ridge.get((label, r['finger']))
        cells = ['-']
        if q is not None and q['single_touch']:
            touch = '%s_%s' % (r['finger'], q['single_touch'])
            e = errors(touch, *ridge_to_common(float(q['single_deg']), float(q['single_dx']), float(q['single_dy'])))
            cells = ['%s' % q['single_touch'], '%+.2f deg, %.2f' % e]
        probe = Probe(geo, read_pgm(os.path.join(args.out, '%s.pgm' % label)))
        names = sorted(stored)
        _, _, refined, pose = compare_attempt(probe, [(stored[n], probe.first(stored[n]), {}) for n in names],
                                              list(range(len(ANGLES))))
        e = errors(names[pose[0]], *tool_to_common(geo, pose[1], pose[2], pose[3]))
        print('| %s | %g | %s | %s, %+.2f deg, %.2f |' % (label, turn, ' | '.join(cells),
                                                          names[pose[0]].split('_')[1], *e))


OUTPUTS = [
    ('score --out POC.csv', 'probe, finger, first, first_narrow, rotated, refined, narrow (scores, 1 for a touch '
                            'with itself), touch,\nangle, dy, dx (the refined pose), cpu_s'),
    ('pose --out POSE.csv', 'probe, finger, the search at the ridge correlation\'s template and pose (see pose above) '
                            'and the turn\nestimate\'s columns est1, est2, est3'),
    ('drawn --out DIR', 'corpus.csv (finger, impression, set, print, role, x, y, pad_share, turn) and the touches '
                        '<finger>_<n>.pgm'),
    ('stdout', 'report, poses and drawn --ridge print their tables (rates in percent)'),
]


def parser():
    ap = ToolParser('poc_check.py', __doc__, outputs=OUTPUTS)
    sub = ap.commands()
    sc = sub.add_parser('score', help='the POC scores of the attempts')
    sc.option('--images', required=True, help='the folder of touches (corpus.csv, <finger>_<n>.pgm)')
    sc.option('--attempts', required=True, help="fp_eval's attempts.csv of those touches")
    sc.option('--out', required=True, help='the scores file to write (a file; its folder is made)')
    sc.option('--summary', help="fp_eval's summary.json: the touches each enrolment was offered")
    sc.option('--jobs', kind=whole(1, 256), default=6, help='worker processes (default 6)')
    sc.flag('--all-sets', help='impostor attempts across print sets too')
    sc.flag('--half', help='the touches at every second pixel')
    po = sub.add_parser('pose', help='the search at the ridge correlation\'s template and pose')
    po.option('--images', required=True, help='the folder of touches')
    po.option('--attempts', required=True, help="fp_eval's attempts.csv")
    po.option('--ridge', required=True, help="fp_ridge_check's scores and poses of the same attempts")
    po.option('--out', required=True, help='the pose file to write (a file; its folder is made)')
    po.option('--summary', help="fp_eval's summary.json")
    po.option('--jobs', kind=whole(1, 256), default=6, help='worker processes (default 6)')
    ps = sub.add_parser('poses', help='the refined poses against the ridge correlation\'s')
    ps.option('--images', required=True, help='the folder of touches')
    ps.option('--attempts', required=True, help="fp_eval's attempts.csv")
    ps.option('--poc', required=True, help="score's file")
    ps.option('--ridge', required=True, help="fp_ridge_check's file")
    ps.option('--pose', help="pose's file")
    ps.option('--far', kind=real(0.0, 1.0), default=1e-3, help='the impostor share the rules admit (default 1e-3)')
    ps.flag('--list', help='each rescued attempt\'s scores and poses')
    ps.option('--weigh', kind=choice(*sorted(ENERGY_WEIGHTS)), default='magnitude',
              help='the turn estimate\'s weighing (%s; default magnitude)' % ', '.join(sorted(ENERGY_WEIGHTS)))
    ps.option('--smooth', kind=real(0.0, 45.0), default=2.0, help='the turn estimate\'s smoothing in degrees '
                                                                  '(0 to 45, default 2)')
    ps.option('--summary', help="fp_eval's summary.json")
    dr = sub.add_parser('drawn', help='touches cut from one print at known places, and the poses against them')
    dr.option('--print', required=True, help='the print (PGM or BMP), at least twice the touch\'s size')
    dr.option('--size', kind=size(), required=True, help='the touches\' size WxH, width (columns) first, e.g. 88x112')
    dr.option('--out', required=True, help='the folder of the touches (made with its parents)')
    dr.option('--ridge', help="fp_ridge_check's file of that folder: the poses against the known ones")
    rp = sub.add_parser('report', help='the project\'s score and the POC columns, alone and fused')
    rp.option('--attempts', required=True, help="fp_eval's attempts.csv")
    rp.option('--poc', help="score's file")
    rp.option('--corpus', help='the cut\'s corpus.csv (print sets: the logistic fit held out by set)')
    rp.option('--ridge', help="fp_ridge_check's file")
    rp.option('--extra', help='further columns of --ridge, comma-separated')
    rp.option('--pose', help="pose's file")
    rp.option('--summary', help="fp_eval's summary.json")
    return ap


def main():
    args = parser().parse()
    if MISSING_MODULE is not None:
        raise MISSING_MODULE
    if args.command == 'score':
        cmd_score(args)
    elif args.command == 'pose':
        cmd_pose(args)
    elif args.command == 'drawn':
        cmd_drawn(args)
    elif args.command == 'poses':
        cmd_poses(args)
    else:
        cmd_report(args)
    return 0


if __name__ == '__main__':
    sys.exit(run('poc_check.py', main))

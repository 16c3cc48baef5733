#!/usr/bin/python3
"""A compact learned second opinion on an aligned pair of touches,
measured beside the project's decisions: does a small network, at the pose
the project's deepest stage finds, hold evidence the shipped score lacks?
A prototype and its measurement, not a stage of the library.

  fp_learn.py pairs --images DIR --ridge RIDGE.csv --kind real|syn|board --out PAIRS.npz [--truth] [--jobs J]
  fp_learn.py train --form desc|verifier --pairs PAIRS.npz [...] --out MODEL.pt
                    [--hold-out SET] [--no-real] [--truth-pairs] [--epochs E] [--seed S] [--lr LR]
                    [--threads T]
  fp_learn.py score (--model MODEL.pt | --plain) --pairs PAIRS.npz [...] --out SCORES.csv [--threads T]
  fp_learn.py report --attempts EVAL/attempts.csv [--corpus DIR/corpus.csv] --ridge RIDGE.csv [...]
                     --scores NAME=SCORES.csv[@SET] [...] [--generated NAME=EVAL/attempts.csv=SCORES.csv ...]
                     [--bootstrap N] [--seed S]
  fp_learn.py board --corpus-tool fp_corpus --chip ID --out DIR [--fingers N] [--impressions K] [--seed S]
                    [--jobs J] [--maps STEP]
  fp_learn.py exact-train --board FOLDER=PLACED.csv [...] --out MODEL.pt [--pairs N] [--project-pairs N]
                          [--epochs E] [--seed S] [--lr LR] [--threads T]
  fp_learn.py templates --model MODEL.pt --images DIR --placed PLACED.csv --out SCORES.csv [--best-only]
                        [--best-out SCORES.csv] [--search-out SCORES.csv] [--normalised-out SCORES.csv]
                        [--no-refine] [--threads T]
  fp_learn.py run --work W --tools BUILD/tools --prints PRINTS [--jobs J] [--threads T] [--epochs E]
                  [--data-only]
  fp_learn.py validate --chip ID --model MODEL.pt --prints PRINTS --work W [--build BUILD] [--seed S]
                       [--probes-per-impression K] [--name NAME] [--bootstrap N] [--bootstrap-seed S]
                       [--jobs J] [--threads T]

pairs: every attempt of fp_ridge_check's file (RIDGE.csv: the probes of a
cut folder against the fingers of their set) where the project placed a
template: the probe's touch moved into the frame of that template at the
ridge correlation's refined pose (single_touch, single_deg, single_dx,
single_dy; poc_check.py's reading of it), both touches minus their local
mean over their local spread (poc_check.py's prepare) and taken at every
second pixel, as the library keeps a template's ridge image, and the skin
the two share there. One pair: the stored plane, the probe's plane moved,
the common skin, whether genuine, the print set, the chip. With --truth
(a folder of `board`, whose corpus.csv keeps every touch's pose on its
finger) genuine pairs are added at the pose the finger model placed the
two touches at (its rigid part: shift and turn; the elastic stretch of
each touch, up to a few pixels at the edge, is not undone), and the
project's genuine pairs whose pose lies more than POSE_OFF pixels from
that one (at the probe's centre) are marked off-pose. Training takes the
pairs at the project's pose (those at the model's with --truth-pairs): on
the board the project's genuine poses agree with the model's rigid one
but for a few, and where they part the project's is the one that lands
ridge on ridge (the stretch the rigid pose leaves out).

train: one network for every chip (it is fully convolutional: each chip's
pairs are batches of their own size), trained on the pairs files given
(their pairs at the project's pose),
without the real print set --hold-out names (the sets of a real cut: 1..4)
and, with --no-real, without any real set (the board alone). Two forms:

  desc      dense local descriptors: one small tower per touch (its plane
            and skin) gives a unit descriptor of DESC numbers per cell of
            8 x 8 pixels; a comparison is the mean of the cells' dot
            products over the common skin, grown with the root of the
            cells counted, scaled and offset. What a template would store is
            its descriptor map (4 bits a number); the probe's tower runs
            once per turn the project's poses ask for.
  verifier  a verifier of the aligned pair: the two planes and the common
            skin in, a small convolutional stack, an evidence per cell of
            8 x 8 pixels summed over the common cells over the root of
            their count. What a template stores is the plane it already
            stores (part 'R' holds it at half resolution, four levels).

The loss is the logistic loss, the two classes weighed alike. Training is
deterministic: fixed seeds, torch.use_deterministic_algorithms(True), the
batches in a seeded order; the model file records the versions of Python,
numpy and torch, the arguments, the parameters and the multiply-accumulates
per touch and per comparison of each chip.

score: the network's score of every pair at the project's pose, by (probe,
finger); --plain instead of --model: the untrained reference on the same
planes, their normalised correlation over the common skin times the root
of the stored touch's share in it.

report: on the attempts of a scores file (fp_ridge_check's: the probes
against the fingers of their set), FRR at FAR 1e-2, 1e-3 and above every
impostor attempt for the project's score (fp_eval's attempts.csv of the same
cut), each network alone, fused with the project's (each normalised on the
impostor attempts, added; "0 never": the project's early reject kept) and a
logistic fit of the two and whether the project scored 0, cross-validated
over the print sets (poc_check.py's rules and helpers). A NAME given twice
or more (NAME=FILE, NAME=FILE) pools the files: each set's scores from the
fold that held it out (NAME=FILE@SET). The run's report adds two
controls: "plain", the untrained correlation of the same planes, and
"single", the ridge correlation's own score from fp_ridge_check's file
(the project's score already fuses it: fused once more it measures what a
reweighing alone gives, with no new evidence). An attempt the project placed no template for has no
network score: it takes the lowest the network gave. --generated (a cut of
generated prints, fp_eval's attempts and the scores of a model that never
saw them; NAME one of --scores): how many of its impostor attempts pass
the real fingers' thresholds at each point, the project's and fused.
--bootstrap N: how far the fused rules' gains are resolved. Attempts of
one finger are not independent, so the fingers are resampled: N times the
probes' fingers drawn with replacement, as many as there are, each draw
bringing every attempt of that finger's probes (genuine and impostor); in
each resample the normalisation and the thresholds made again as above,
and each fused rule's rejects less those of the shipped score (and of
project + single, where a score is named single) at FAR 1e-3 and the
strictest point: on the data, the 2.5th and 97.5th percentiles of the
resamples and the share of them where the rule rejects fewer. The same
resamples for every rule (paired); --seed makes them again.

validate: one chip's validation table from the real prints, every step
of it: the four real sets cut (fp_cut_prints, --seed, --probes-per-impression
touches per later impression), fp_eval (enrolment of ENROL offered touches,
the impostors from the enrolment), fp_ridge_check --placed (the probes
against the fingers of their set), the ridge correlation's single score,
the model's best-placed template and its normalised peak (templates
--best-only --normalised-out) and report with --bootstrap, written to
W/report-MODEL-CHIP-seedS.md and printed. Steps whose output is in W are
kept (the files are named by chip, seed and model).

board: a corpus of the board's fingers (fp_corpus) made readable by
fp_ridge_check: corpus.csv with a set (ten fingers each, finger f numbered
1000 s + k as a cut numbers its sets' fingers) and a role (the first two
thirds of each finger's touches enrol, the rest are probes), each touch's
pose kept (x_um, y_um, rotation_mdeg); fp_corpus's own file beside it as
corpus-board.csv (its numbers).

board --maps: each touch's exact map onto its finger beside it
(fp_corpus --maps: <finger>_<n>.map.csv, a grid point every STEP pixels).
Two touches of a finger then meet exactly: a stored pixel's finger point,
and the probe's pixel showing that point (TouchMap, exact_points).

exact-train: the descriptor form trained on a board's exact pairs, drawn
afresh each epoch without limit: two touches of one finger (any two, so
partial overlaps too), each stored cell at its exact match in the probe,
elastic stretch and all, the probe's canvas turned up to WRONG[0] degrees
off and the cells moved up to WRONG[1] pixels (the project's poses are
slightly wrong); impostor pairs at the poses the project placed templates
for probes of other fingers (PLACED.csv: fp_ridge_check --placed on the
board folder), moved alike; as many of each. A probe is described once per
turn on a canvas turned to it (canvas()); a stored touch's cells are
sampled on it bilinearly, and the score of a pair is the best over the
refinement's SHIFTS, as templates takes it. Deterministic as train is.
--project-pairs N: N genuine pairs a chip an epoch more at the project's
own poses (PLACED.csv's templates placed for probes of their own finger,
with the pose's real error, moved alike), those more than POSE_OFF pixels
(the median over the cells) from their exact match left out; as many
impostor pairs more.

templates: the evidence of a comparison over the finger: every template
the project placed for an attempt (PLACED.csv of the cut folder), each at
its refined pose with the network's own refinement about it (TURNS about
the pose's turn to the even degree, SHIFTS each way), the best score;
--best-only: the best-placed template alone, refined alike (--best-out:
its scores beside the others', from the same pass; --no-refine: each
template at the project's pose alone, what the refinement adds).
--normalised-out: the best score judged against the same search made
again at NULL_OFFSETS, where the pose is known wrong: (best - the mean of
the offsets' bests) / their spread, an offset counted where it found
MIN_CELLS common cells or more (NULL_MIN of them needed, else the attempt
has no score); --search-out: the best against the mean and spread of
every pose the search looked at.

run: everything from the prints and the tools built: cuts, fp_eval and
fp_ridge_check runs, board corpora, pairs, the trainings (both forms; the
board alone, and the board with the real sets held out in turn; the
generated sets scored by the board's model and by the mean of the four
folds', which none of them saw; --jobs trainings side by side, each on
--threads threads) and the report, in W/report.md (W outside the
repository). Steps whose output exists are kept.

Needs numpy, scipy and torch (Debian's python3-torch; train and score
only). Images are PGM or BMP (tools/common/fp_image.py).
"""
import hashlib
import math
import os
import platform
import random
import shutil
import subprocess
import sys
import zipfile
from concurrent.futures import ProcessPoolExecutor

# numpy and scipy only for the work: --help and usage errors go without them,
# and a run without them stops naming the module (exit 4), not in a traceback.
try:
    import numpy as np
    from scipy import ndimage
except ImportError as e:
    MISSING_MODULE = e
else:
    MISSING_MODULE = None

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, '..', 'diagnose'), os.path.join(HERE, '..', 'common')]
import poc_check as pc  # noqa: E402
from fp_image import read_array  # noqa: E402
from fp_tool_args import (BOARD_CHIPS, InputError, ToolParser, WriteError, chip, choice, make_folder,  # noqa: E402
                          number, read_csv, ready_file, real, run, text, whole, write_json, write_text)
from set_folds import impostor_norms, logistic, threshold_at  # noqa: E402

CHIPS = ('0x0415', '0x0423', '0x0422')
SHIPPED = [c for c in BOARD_CHIPS if '0x%04x' % c[0] in CHIPS]
REAL_SETS = [('fvc2000_db3_b', 500), ('fvc2002_db1_b', 500), ('fvc2004_db1_b', 500), ('fvc2004_db3_b', 512)]
GENERATED_SETS = [('fvc2000_db4_b', 500), ('fvc2004_db4_b', 500)]
CUT_SEED = 1
ENROL = 16
# validate's probe touches per later impression unless told otherwise.
PROBES_PER_IMPRESSION = 4
# The board's training fingers: fingers, touches each, seed (disjoint from
# the validation fingers of docs/accuracy.md, 100001 on).
BOARD = (100, 12, 67)
POSE_OFF = 6.0   # pixels: a project's genuine pose this far from the model's is off-pose
CELL = 4         # samples (8 pixels) a cell of the comparison
DESC = 8         # numbers a descriptor
WIDTH = 16       # channels of the inner layers
EPOCHS = 12
BATCH = 64
IMPOSTORS = 3    # impostor pairs drawn an epoch per genuine pair
RIDGE_FIT = 10.0  # the cross-validated fit's ridge, as poc_check.py's


# ---- pairs ----

def half(signal, skin):
    """A plane and its skin at every second pixel (the plane smoothed below
    its new Nyquist frequency first), as poc_check.py's prepare(half=True)."""
    return ndimage.gaussian_filter(signal, 0.8)[::2, ::2], skin[::2, ::2]


def aligned(stored_img, probe_img, theta, d, own_skin=False):
    """(stored plane, probe plane moved onto the stored touch, common skin)
    at half resolution: the probe sampled at R(theta) S + d for every
    stored pixel S (x right, y down, from the first pixel's centre); with
    own_skin each touch's own skin too (the probe's moved), what a
    descriptor of one touch may see."""
    s_sig, s_skin = pc.prepare(stored_img)
    p_sig, p_skin = pc.prepare(probe_img)
    rows, cols = s_sig.shape
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float64)
    r = pc.rot(theta)
    px = r[0, 0] * x + r[0, 1] * y + d[0]
    py = r[1, 0] * x + r[1, 1] * y + d[1]
    coords = np.array([py, px])
    moved = ndimage.map_coordinates(p_sig, coords, order=1, mode='constant', cval=0.0)
    inside = (px >= 0) & (px <= p_sig.shape[1] - 1) & (py >= 0) & (py <= p_sig.shape[0] - 1)
    m_skin = ndimage.map_coordinates(p_skin.astype(np.float64), coords, order=1, mode='constant') > 0.5
    common = s_skin & m_skin & inside
    a, ca = half(s_sig, common)
    b, _ = half(moved, common)
    if not own_skin:
        return a.astype(np.float32), b.astype(np.float32), ca
    return a.astype(np.float32), b.astype(np.float32), ca, s_skin[::2, ::2], (m_skin & inside)[::2, ::2]


def truth_pose(stored, probe, rows, cols):
    """The finger model's rigid pose of a stored touch in a probe (theta
    degrees, d pixels): a touch's sensor point s (pixel centres at .5) shows
    the finger's point C + R(-rot) (s - T), T the sensor's centre moved by
    the pose's micrometres (50 a pixel)."""
    def frame(t):
        return float(t['rotation_mdeg']) / 1000.0, np.array(
            [cols / 2.0 + float(t['x_um']) / 50.0, rows / 2.0 + float(t['y_um']) / 50.0])
    ra, ta = frame(stored)
    rb, tb = frame(probe)
    theta = rb - ra
    r = pc.rot(theta)
    return theta, r @ (np.array([0.5, 0.5]) - ta) + tb - 0.5


def pose_distance(pose_a, pose_b, rows, cols):
    """How far two poses place the probe's centre on the stored touch (pixels)."""
    return float(np.linalg.norm(pc.probe_centre_on_stored(*pose_a, rows, cols) -
                                pc.probe_centre_on_stored(*pose_b, rows, cols)))


_PAIRS = {}


def _pairs_job(job):
    images, corpus = _PAIRS['images'], _PAIRS['corpus']
    out = []
    for key, stored_label, theta, d, genuine, source, off in job:
        stored = read_array(os.path.join(images, '%s.pgm' % stored_label))
        probe = read_array(os.path.join(images, '%s.pgm' % key[0]))
        a, b, m, sa, sb = aligned(stored, probe, theta, d, own_skin=True)
        out.append((key, a, b, m, genuine, corpus[key[1]]['set'], source, off, sa, sb))
    return out


def read_ridge(path):
    """poc_check.py's reading of fp_ridge_check's file; an input fault
    naming the file otherwise."""
    try:
        return pc.read_ridge(path)
    except OSError as e:
        raise InputError('%s: cannot be read (%s)' % (path, e.strerror or e)) from None
    except (ValueError, KeyError) as e:
        raise InputError('%s' % e) from None


def save_pairs(path, **arrays):
    try:
        np.savez_compressed(path, **arrays)
    except OSError as e:
        raise WriteError('%s: cannot be written (%s)' % (path, e.strerror or e)) from None


def cmd_pairs(args):
    corpus_csv = os.path.join(args.images, 'corpus.csv')
    rows = read_csv(corpus_csv, ('finger', 'impression', 'set', 'role'))
    if not rows:
        raise InputError('%s: no touch' % corpus_csv)
    ridge = read_ridge(args.ridge)
    corpus = {}
    touches = {}
    for r in rows:
        corpus.setdefault(r['finger'], r)
        touches['%s_%s' % (r['finger'], r['impression'])] = r
    first = read_array(os.path.join(args.images, '%s.pgm' % next(iter(touches))))
    size = first.shape
    if args.truth and 'rotation_mdeg' not in rows[0]:
        raise InputError('--truth: %s keeps no poses (a folder of fp_learn.py board)' % corpus_csv)
    jobs = []
    off_count = [0, 0]
    for (probe, finger), r in sorted(ridge.items()):
        if not r['single_touch']:
            continue
        genuine = probe.rsplit('_', 1)[0] == finger
        stored_label = '%s_%s' % (finger, r['single_touch'])
        theta, d = pc.ridge_to_common(float(r['single_deg']), float(r['single_dx']), float(r['single_dy']))
        off = False
        if args.truth and genuine:
            t = truth_pose(touches[stored_label], touches[probe], *size)
            off = pose_distance((theta, d), t, *size) > POSE_OFF
            off_count[0] += off
            off_count[1] += 1
        jobs.append(((probe, finger), stored_label, theta, d, genuine, 'project', off))
    if args.truth:
        # Genuine pairs at the model's pose: every probe with each enrolment
        # touch of its finger whose skin it overlaps by a quarter or more.
        enrol = {}
        for label, t in touches.items():
            if t['role'] == 'enrol':
                enrol.setdefault(t['finger'], []).append(label)
        for label, t in sorted(touches.items()):
            if t['role'] != 'probe':
                continue
            for stored_label in sorted(enrol[t['finger']]):
                theta, d = truth_pose(touches[stored_label], t, *size)
                c = pc.probe_centre_on_stored(theta, d, *size)
                if abs(c[0] - size[1] / 2.0) < 0.75 * size[1] and abs(c[1] - size[0] / 2.0) < 0.75 * size[0]:
                    jobs.append(((label, t['finger']), stored_label, theta, d, True, 'truth', False))
    ready_file(args.out)
    _PAIRS.update(images=args.images, corpus=corpus)
    chunks = [jobs[k::max(1, args.jobs * 8)] for k in range(max(1, args.jobs * 8))]
    results = []
    with ProcessPoolExecutor(args.jobs) as ex:
        for part in ex.map(_pairs_job, chunks):
            results.extend(part)
    results.sort(key=lambda t: (t[6], t[0]))
    # Only pairs whose common skin is a tenth of the stored touch or more can be compared.
    keep = [t for t in results if t[3].mean() >= 0.1]
    if not keep:
        raise InputError('%s: no attempt placed with common skin enough (%d tried)' % (args.ridge, len(results)))
    save_pairs(
        args.out, probe=np.array([t[0][0] for t in keep]), finger=np.array([t[0][1] for t in keep]),
        a=np.stack([t[1] for t in keep]).astype(np.float16), b=np.stack([t[2] for t in keep]).astype(np.float16),
        m=np.stack([t[3] for t in keep]), sa=np.stack([t[8] for t in keep]), sb=np.stack([t[9] for t in keep]),
        genuine=np.array([t[4] for t in keep]),
        set=np.array([t[5] for t in keep]), source=np.array([t[6] for t in keep]),
        off=np.array([t[7] for t in keep]), chip=np.array(os.path.basename(os.path.normpath(args.images))),
        kind=np.array(args.kind))
    g = sum(1 for t in keep if t[4] and t[6] == 'project')
    print('fp_learn.py: %d pairs (%d genuine, %d impostor at the project\'s pose, %d at the model\'s), '
          '%d of %d left out for too little common skin%s' % (
              len(keep), g, sum(1 for t in keep if not t[4]), sum(1 for t in keep if t[6] == 'truth'),
              len(results) - len(keep), len(results),
              '; the project\'s genuine pose off the model\'s by more than %g px: %d of %d' % (
                  POSE_OFF, off_count[0], off_count[1]) if args.truth else ''))


# ---- networks ----

def torch_ready(threads):
    import torch
    torch.set_num_threads(threads)
    torch.use_deterministic_algorithms(True)
    return torch


def build(torch, form):
    nn = torch.nn

    class Desc(nn.Module):
        def __init__(self):
            super().__init__()
            self.tower = nn.Sequential(
                nn.Conv2d(2, 8, 3, padding=1), nn.ReLU(),
                nn.Conv2d(8, WIDTH, 3, stride=2, padding=1), nn.ReLU(),
                nn.Conv2d(WIDTH, WIDTH, 3, padding=1), nn.ReLU(),
                nn.Conv2d(WIDTH, DESC, 3, stride=2, padding=1))
            self.scale = nn.Parameter(torch.tensor(0.5))
            self.bias = nn.Parameter(torch.tensor(0.0))

        def describe(self, plane, skin):
            d = self.tower(torch.stack([plane * skin, skin], 1))
            return d / (d.norm(dim=1, keepdim=True) + 1e-6)

        def forward(self, a, b, m, sa, sb):
            # Each touch described on its own skin (what a template stores
            # is made without the probe), compared over the common cells.
            cells = cell_mask(torch, m)
            cos = (self.describe(a, sa) * self.describe(b, sb)).sum(1)
            n = cells.sum((1, 2))
            return self.scale * (cos * cells).sum((1, 2)) / torch.sqrt(n + 1.0) + self.bias

    class Verifier(nn.Module):
        def __init__(self):
            super().__init__()
            self.stack = nn.Sequential(
                nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(),
                nn.Conv2d(8, WIDTH, 3, stride=2, padding=1), nn.ReLU(),
                nn.Conv2d(WIDTH, WIDTH, 3, padding=1), nn.ReLU(),
                nn.Conv2d(WIDTH, WIDTH, 3, stride=2, padding=1), nn.ReLU(),
                nn.Conv2d(WIDTH, 1, 1))
            self.bias = nn.Parameter(torch.tensor(0.0))

        def forward(self, a, b, m, sa, sb):
            cells = cell_mask(torch, m)
            e = self.stack(torch.stack([a * m, b * m, m], 1))[:, 0]
            n = cells.sum((1, 2))
            return (e * cells).sum((1, 2)) / torch.sqrt(n + 1.0) + self.bias

    return Desc() if form == 'desc' else Verifier()


def cell_mask(torch, m):
    """Cells of CELL x CELL samples (the networks' output grid: two
    stride-2 layers, padding 1) counted common where half their samples are."""
    f = torch.nn.functional.avg_pool2d(m[:, None], CELL, stride=CELL, ceil_mode=True)[:, 0]
    return (f >= 0.5).float()


def conv_macs(model, rows, cols):
    """Multiply-accumulates of the convolutions on a plane of rows x cols
    samples: (per touch, per comparison) as the form runs them."""
    import torch
    total = 0
    h, w = rows, cols
    layers = model.tower if hasattr(model, 'tower') else model.stack
    for layer in layers:
        if isinstance(layer, torch.nn.Conv2d):
            s = layer.stride[0]
            h, w = (h + s - 1) // s, (w + s - 1) // s
            k = layer.kernel_size[0] * layer.kernel_size[1]
            total += h * w * layer.in_channels * layer.out_channels * k
    cells = h * w
    if hasattr(model, 'tower'):
        # Per comparison: the probe's descriptor read at each stored cell
        # (bilinear: four taps) and the dot product.
        return total, cells * DESC * 5
    return 0, total + cells


def load_pairs(paths):
    """Every pairs file as a dict of arrays (a, b as float32)."""
    out = []
    for p in paths:
        try:
            with np.load(p) as z:
                d = {k: z[k] for k in z.files}
        except OSError as e:
            raise InputError('%s: cannot be read (%s)' % (p, e.strerror or e)) from None
        except (ValueError, EOFError) as e:
            raise InputError('%s: not a pairs file of fp_learn.py pairs (%s)' % (p, e)) from None
        missing = [k for k in ('probe', 'finger', 'a', 'b', 'm', 'sa', 'sb', 'genuine', 'set', 'source', 'chip', 'kind')
                   if k not in d]
        if missing:
            raise InputError('%s: not a pairs file of fp_learn.py pairs (no %s)' % (p, ', '.join(missing)))
        d['a'] = d['a'].astype(np.float32)
        d['b'] = d['b'].astype(np.float32)
        for k in ('m', 'sa', 'sb'):
            d[k] = d[k].astype(np.float32)
        d['path'] = p
        out.append(d)
    return out


def versions(torch):
    return {'python': platform.python_version(), 'numpy': np.__version__, 'torch': torch.__version__}


def cmd_train(args):
    torch = torch_ready(args.threads)
    torch.manual_seed(args.seed)
    rng = np.random.RandomState(args.seed)
    data = load_pairs(args.pairs)
    groups = []
    for d in data:
        # The pairs at the project's pose (the model's rigid pose only with
        # --truth-pairs: it leaves each touch's elastic stretch, and at half
        # resolution a few pixels part ridge from ridge).
        take = (d['source'] == 'project') | (args.truth_pairs & (d['source'] == 'truth'))
        if str(d['kind']) == 'real':
            if args.no_real:
                continue
            if args.hold_out:
                take &= d['set'] != args.hold_out
        if take.sum() == 0:
            continue
        idx = np.flatnonzero(take)
        groups.append((d, idx))
    if not groups:
        raise InputError('no training pairs in %s' % ', '.join(args.pairs))
    model = build(torch, args.form)
    opt = torch.optim.Adam(model.parameters(), lr=args.lr)
    npos = sum(int(d['genuine'][i].sum()) for d, i in groups)
    nall = sum(len(i) for _, i in groups)
    nneg = sum(min(int((~d['genuine'][i]).sum()), max(1, IMPOSTORS * int(d['genuine'][i].sum()))) for d, i in groups)
    pos_weight = nneg / max(1, npos)
    log = []
    for epoch in range(args.epochs):
        batches = []
        for g, (d, idx) in enumerate(groups):
            # Every genuine pair each epoch, and a fresh draw of at most
            # IMPOSTORS times as many impostor pairs (all of them are met
            # over the epochs): half the work of a whole pass, the classes
            # weighed alike all the same.
            pos = idx[d['genuine'][idx]]
            neg = idx[~d['genuine'][idx]]
            neg = neg[rng.permutation(len(neg))[:max(1, IMPOSTORS * len(pos))]]
            order = np.concatenate([pos, neg])
            order = order[rng.permutation(len(order))]
            batches += [(g, order[k:k + BATCH]) for k in range(0, len(order), BATCH)]
        batches = [batches[k] for k in rng.permutation(len(batches))]
        total, count = 0.0, 0
        for g, sel in batches:
            d = groups[g][0]
            a, b, m, sa, sb = (torch.from_numpy(d[k][sel]) for k in ('a', 'b', 'm', 'sa', 'sb'))
            y = torch.from_numpy(d['genuine'][sel].astype(np.float32))
            # The ridges' polarity and the touch's sides mean nothing: both
            # planes flipped together at random.
            flip = rng.randint(4)
            if flip & 1:
                a, b, m, sa, sb = (t.flip(2) for t in (a, b, m, sa, sb))
            if flip & 2:
                a, b = -a, -b
            out = model(a, b, m, sa, sb)
            w = torch.where(y > 0, torch.tensor(pos_weight), torch.tensor(1.0))
            loss = torch.nn.functional.binary_cross_entropy_with_logits(out, y, weight=w)
            total += descend(opt, loss) * len(sel)
            count += len(sel)
        log.append(total / count)
        sys.stderr.write('fp_learn.py: epoch %d loss %.4f\n' % (epoch + 1, log[-1]))
    params = sum(p.numel() for p in model.parameters())
    costs = {}
    for d, _ in groups:
        chip = str(d['chip']).rsplit('-', 1)[-1]
        rows, cols = d['a'].shape[1:]
        costs[chip] = dict(zip(('macs_per_touch', 'macs_per_comparison'), conv_macs(model, rows, cols)))
        cells = -(-rows // CELL) * -(-cols // CELL)
        costs[chip]['stored_bytes'] = (cells * DESC + 1) // 2 + (cells + 7) // 8 if args.form == 'desc' else \
            (rows * cols + 3) // 4 + (cells + 7) // 8
    meta = {'form': args.form, 'pairs': [os.path.basename(p) for p in args.pairs], 'hold_out': args.hold_out,
            'no_real': args.no_real, 'epochs': args.epochs, 'seed': args.seed, 'lr': args.lr,
            'training_pairs': nall, 'genuine': npos, 'loss': log, 'parameters': params, 'costs': costs,
            'versions': versions(torch)}
    save_model(torch, args.out, model, meta)
    print('fp_learn.py: %s, %d parameters, %d pairs (%d genuine), loss %.4f' % (
        args.form, params, nall, npos, log[-1]))


def save_model(torch, path, model, meta):
    """The model file ({meta, state}) and MODEL.json beside it (meta)."""
    ready_file(path)
    try:
        torch.save({'meta': meta, 'state': model.state_dict()}, path)
    except OSError as e:
        raise WriteError('%s: cannot be written (%s)' % (path, e.strerror or e)) from None
    write_json(os.path.splitext(path)[0] + '.json', meta)


def descend(opt, loss):
    """One step of the optimiser down the batch's loss; the loss as a number."""
    opt.zero_grad()
    loss.backward()
    opt.step()
    return float(loss)


def load_model(torch, path):
    try:
        saved = torch.load(path)
        model = build(torch, saved['meta']['form'])
        model.load_state_dict(saved['state'])
    except OSError as e:
        raise InputError('%s: cannot be read (%s)' % (path, e.strerror or e)) from None
    except Exception as e:  # torch's unpickling and state faults have no one class
        raise InputError('%s: not a model of fp_learn.py train (%s)' % (path, e)) from None
    model.eval()
    return model, saved['meta']


def plain_scores(d, sel):
    """The untrained reference on the same planes: their normalised
    correlation over the common skin times the root of the stored touch's
    share in it (poc_check.py's weighing of a peak by its overlap)."""
    a, b, m = d['a'][sel], d['b'][sel], d['m'][sel]
    ab = (a * b * m).sum((1, 2))
    n = np.sqrt((a * a * m).sum((1, 2)) * (b * b * m).sum((1, 2))) + 1e-9
    return ab / n * np.sqrt(m.mean((1, 2)))


SCORES_HEADER = 'probe,finger,source,net\n'


def score_lines(keys, values):
    """A scores file's lines of (probe, finger) keys and their scores."""
    return ''.join('%s,%s,project,%.5f\n' % (p, f, v) for (p, f), v in zip(keys, values))


def cmd_score(args):
    if args.plain:
        ready_file(args.out)
        lines = []
        for d in load_pairs(args.pairs):
            idx = np.flatnonzero(d['source'] == 'project')
            lines.append(score_lines(zip(d['probe'][idx], d['finger'][idx]), plain_scores(d, idx)))
        write_text(args.out, SCORES_HEADER + ''.join(lines))
        return
    torch = torch_ready(args.threads)
    model, _ = load_model(torch, args.model)
    data = load_pairs(args.pairs)
    ready_file(args.out)
    lines = []
    with torch.no_grad():
        for d in data:
            idx = np.flatnonzero(d['source'] == 'project')
            for k in range(0, len(idx), 256):
                sel = idx[k:k + 256]
                out = model(*(torch.from_numpy(d[n][sel]) for n in ('a', 'b', 'm', 'sa', 'sb'))).numpy()
                lines.append(score_lines(zip(d['probe'][sel], d['finger'][sel]), out))
    write_text(args.out, SCORES_HEADER + ''.join(lines))


# ---- exact correspondences, every template ----

TURNS = (-2, 0, 2)           # degrees about the project's turn (to the even degree): the network's own refinement
SHIFTS = (-4, -2, 0, 2, 4)   # pixels about the project's shift, each way
WRONG = (2.0, 3.0)           # training's slightly wrong poses: up to this turn (degrees) and shift (pixels)
MIN_CELLS = 12               # common cells a training pair needs (and a wrong offset's search)
# The wrong offsets (pixels) the search is made again at, to judge its peak
# by: eight at 16 pixels (0, 45, ... degrees) and eight at 24 (22.5, 67.5,
# ...), each window of the refinement's shifts clear of the true one's.
NULL_OFFSETS = [(round(r * math.cos(math.radians(a)), 2), round(r * math.sin(math.radians(a)), 2))
                for r, a0 in ((16.0, 0.0), (24.0, 22.5)) for a in (a0 + 45.0 * k for k in range(8))]
NULL_MIN = 4                 # wrong offsets with common cells enough a normalised score needs
EXACT_PAIRS = 2000           # genuine pairs a chip an epoch (and as many impostor pairs)
EXACT_EPOCHS = 8


class TouchMap:
    """fp_corpus's map of a touch onto its finger (--maps): the finger's
    point of every grid point, bilinear between them (the elastic stretch is
    smooth over a grid step), and back from the finger through the grid's
    triangles (nan where the touch does not show the point). Coordinates
    here are pixel indices (a pixel's centre at its index, the file's at
    .5)."""

    def __init__(self, path):
        from scipy.interpolate import RegularGridInterpolator
        rows = read_csv(path, ('x', 'y', 'master_x', 'master_y'))
        xs = sorted({float(r['x']) for r in rows})
        ys = sorted({float(r['y']) for r in rows})
        if not rows or len(xs) < 2 or len(ys) < 2 or len(xs) * len(ys) != len(rows):
            raise InputError('%s: not a grid of points (fp_corpus --maps)' % path)
        ix = {v: k for k, v in enumerate(xs)}
        iy = {v: k for k, v in enumerate(ys)}
        self.m = np.full((2, len(ys), len(xs)), np.nan)
        for k, r in enumerate(rows):
            at = (iy[float(r['y'])], ix[float(r['x'])])
            self.m[0][at] = number(r['master_x'], path, k + 2, 'master_x')
            self.m[1][at] = number(r['master_y'], path, k + 2, 'master_y')
        if np.isnan(self.m).any():
            raise InputError('%s: a grid point given twice' % path)
        self.xs = np.array(xs) - 0.5
        self.ys = np.array(ys) - 0.5
        self._there = [RegularGridInterpolator((self.ys, self.xs), self.m[k], bounds_error=False, fill_value=None)
                       for k in (0, 1)]
        self._back = None

    def to_finger(self, x, y):
        pts = np.stack([np.ravel(y), np.ravel(x)], 1).astype(np.float64)
        return tuple(f(pts).reshape(np.shape(x)) for f in self._there)

    def to_touch(self, fx, fy):
        if self._back is None:
            from scipy.interpolate import LinearNDInterpolator
            x, y = np.meshgrid(self.xs, self.ys)
            self._back = LinearNDInterpolator(np.stack([self.m[0].ravel(), self.m[1].ravel()], 1),
                                              np.stack([x.ravel(), y.ravel()], 1))
        out = self._back(np.stack([np.ravel(fx), np.ravel(fy)], 1))
        return out[:, 0].reshape(np.shape(fx)), out[:, 1].reshape(np.shape(fx))


def exact_points(stored_map, probe_map, x, y):
    """The probe's pixel showing the finger's point each stored pixel (x, y)
    shows: the exact correspondence, elastic stretch and all (nan where the
    probe does not show it)."""
    return probe_map.to_touch(*stored_map.to_finger(x, y))


class HalfTouch:
    """A touch as the network sees it: its plane and skin at every second
    pixel (half())."""

    def __init__(self, img):
        signal, skin = pc.prepare(img)
        plane, skin = half(signal, skin)
        self.plane = plane.astype(np.float32)
        self.skin = skin
        self.rows, self.cols = plane.shape


def canvas_size(rows, cols):
    """The side of the square canvas (half samples, a multiple of 4) that
    holds a touch of rows x cols half samples at any turn."""
    return 4 * int(math.ceil((math.hypot(rows, cols) + 2) / 4.0))


def canvas(touch, phi, size):
    """The probe's half plane and skin turned by phi degrees onto a square
    canvas: canvas sample c shows the plane at R(phi) (c - cc) + pc (cc, pc
    the canvas's and the touch's centres), so a stored touch at turn phi
    in the probe lies on it unturned."""
    cc = (size - 1) / 2.0
    y, x = np.mgrid[0:size, 0:size].astype(np.float64)
    r = pc.rot(phi)
    px = r[0, 0] * (x - cc) + r[0, 1] * (y - cc) + (touch.cols - 1) / 2.0
    py = r[1, 0] * (x - cc) + r[1, 1] * (y - cc) + (touch.rows - 1) / 2.0
    plane = ndimage.map_coordinates(touch.plane, [py, px], order=1, mode='constant', cval=0.0)
    skin = ndimage.map_coordinates(touch.skin.astype(np.float32), [py, px], order=1, mode='constant') > 0.5
    return plane.astype(np.float32), skin.astype(np.float32)


def cell_points(rows, cols):
    """The stored touch's cells as the descriptor tower places them: cell
    (i, j) at half sample (4 j, 4 i), as (x, y) arrays."""
    y, x = np.mgrid[0:-(-rows // CELL), 0:-(-cols // CELL)].astype(np.float64)
    return CELL * x, CELL * y


def on_canvas(px, py, probe, phi, size):
    """A probe point (half samples) on the probe's canvas turned by phi."""
    cc = (size - 1) / 2.0
    r = pc.rot(-phi)
    ux, uy = px - (probe.cols - 1) / 2.0, py - (probe.rows - 1) / 2.0
    return r[0, 0] * ux + r[0, 1] * uy + cc, r[1, 0] * ux + r[1, 1] * uy + cc


def rigid_on_canvas(stored, probe, theta, d, phi, size):
    """The stored cells on the probe's canvas turned by phi for the pose
    (theta, d) (full pixels: the stored pixel S at R(theta) S + d), turned
    to phi about the stored touch's centre: a shift of the cells' grid."""
    x, y = cell_points(stored.rows, stored.cols)
    sc = np.array([(stored.cols - 1) / 2.0, (stored.rows - 1) / 2.0])
    centre = pc.rot(theta) @ sc + np.asarray(d, dtype=np.float64) / 2.0
    cx, cy = on_canvas(centre[0], centre[1], probe, phi, size)
    return x - sc[0] + cx, y - sc[1] + cy


def shift_grid():
    """The refinement's shifts in half samples (x, y), SHIFTS each way."""
    return np.array([(sx / 2.0, sy / 2.0) for sy in SHIFTS for sx in SHIFTS], dtype=np.float32)


def compare_cells(torch, model, ds, s_skin, dc, c_skin, grid, valid, shifts=None, counts=False):
    """The descriptor network's score of stored cells against a probe canvas
    at every shift of the refinement: ds (B, D, H, W) the stored touches'
    descriptors, s_skin (B, H, W) their skin at the cells, dc (B, D, h, w)
    the canvases' descriptors, c_skin (B, S, S) their skin, grid (B, H, W,
    2) the cells on the canvas (half samples, x y), valid (B, H, W) cells
    that may count. (B, K) scores, K = the shifts (with counts, and the
    common cells of each)."""
    f = torch.nn.functional
    b, _, h, w = ds.shape
    shifts = torch.from_numpy(shift_grid() if shifts is None else shifts)
    k = shifts.shape[0]
    g = grid[:, None] + shifts[None, :, None, None, :]                       # B K H W 2
    size = c_skin.shape[-1]
    gd = g / CELL / (dc.shape[-1] - 1) * 2 - 1
    sampled = f.grid_sample(dc, gd.reshape(b, k * h, w, 2), mode='bilinear', padding_mode='zeros',
                            align_corners=True).reshape(b, -1, k, h, w)
    cos = (sampled * ds[:, :, None]).sum(1)
    gs = g / (size - 1) * 2 - 1
    seen = f.grid_sample(c_skin[:, None], gs.reshape(b, k * h, w, 2), mode='bilinear', padding_mode='zeros',
                         align_corners=True).reshape(b, k, h, w)
    common = ((seen >= 0.5) & (s_skin[:, None] >= 0.5) & valid[:, None]).float()
    n = common.sum((2, 3))
    score = model.scale * (cos * common).sum((2, 3)) / torch.sqrt(n + 1.0) + model.bias
    return (score, n) if counts else score


def lattice_scores(torch, model, ds, s_skin, dc, c_skin, origin, valid, shifts):
    """compare_cells for stored cells on a lattice (a template at a rigid
    pose: cell (i, j) at origin + CELL (j, i) on the canvas), at many shifts
    for the price of few: the lattice's step is one descriptor cell, so at a
    shift every cell takes the same four bilinear weights of the canvas's
    descriptors at whole-cell offsets, and the cells' dot products at each
    whole offset the shifts reach are made once. origin (B, 2) half samples
    (x y); the rest as compare_cells'. (B, K) scores and (B, K) common cells."""
    f = torch.nn.functional
    b, depth, h, w = ds.shape
    cw = dc.shape[-1]
    size = c_skin.shape[-1]
    shifts = torch.from_numpy(shifts)
    k = shifts.shape[0]
    reach = int(math.ceil(float(shifts.abs().max()) / CELL)) + 1
    span = 2 * reach + 2
    # The canvas's descriptors and skin with room for every cell at every shift
    # (zeros off the canvas, as grid_sample's padding).
    pad = reach + max(h, w) + 2
    padded = f.pad(dc, (pad, pad, pad, pad))
    margin = size + CELL * max(h, w) + 2
    skin = f.pad(c_skin, (margin, margin, margin, margin))
    cell_y, cell_x = torch.arange(h), torch.arange(w)
    steps = torch.arange(span)
    scores = torch.empty(b, k)
    counts = torch.empty(b, k)
    for n in range(b):
        at = origin[n][None] + shifts                                      # K, 2: cell (0, 0) on the canvas
        u = at / CELL                                                      # in descriptor cells
        fu = torch.floor(u)
        wu = u - fu
        fu = fu.long()
        base = torch.floor(origin[n] / CELL).long() - reach                # the first whole offset reached
        # dots[oy, ox, i, j]: stored cell (i, j) with the canvas's cell (base + (oy, ox) + (i, j)).
        ry = (base[1] + steps)[:, None] + cell_y[None] + pad               # span, h
        rx = (base[0] + steps)[:, None] + cell_x[None] + pad               # span, w
        crops = padded[n][:, ry[:, None, :, None], rx[None, :, None, :]]  # D, span, span, h, w
        dots = (crops * ds[n][:, None, None]).sum(0)
        fv = torch.floor(at)
        wv = at - fv
        fv = fv.long()
        cos = torch.zeros(k, h, w)
        seen = torch.zeros(k, h, w)
        for dy in (0, 1):
            for dx in (0, 1):
                wd = (wu[:, 0] if dx else 1 - wu[:, 0]) * (wu[:, 1] if dy else 1 - wu[:, 1])
                cos += wd[:, None, None] * dots[fu[:, 1] + dy - base[1], fu[:, 0] + dx - base[0]]
                ws = (wv[:, 0] if dx else 1 - wv[:, 0]) * (wv[:, 1] if dy else 1 - wv[:, 1])
                sy = fv[:, 1][:, None] + dy + CELL * cell_y[None] + margin         # K, h
                sx = fv[:, 0][:, None] + dx + CELL * cell_x[None] + margin         # K, w
                seen += ws[:, None, None] * skin[n][sy[:, :, None], sx[:, None, :]]
        common = ((seen >= 0.5) & (s_skin[n][None] >= 0.5) & valid[n][None]).float()
        counts[n] = common.sum((1, 2))
        scores[n] = model.scale * (cos * common).sum((1, 2)) / torch.sqrt(counts[n] + 1.0) + model.bias
    return scores, counts


def null_windows(inner):
    """The search's shifts inner (K, 2) (half samples) made again about each
    of NULL_OFFSETS, where the pose is known wrong: (W K, 2), window after
    window."""
    return np.concatenate([inner + np.array([ox / 2.0, oy / 2.0], dtype=np.float32) for ox, oy in NULL_OFFSETS])


def search_normalised(peak, nulls):
    """The search's peak against the same search at wrong offsets: (peak -
    their mean) / their spread, over the windows that found common cells
    enough (NaN with fewer than NULL_MIN of them)."""
    nulls = np.asarray([v for v in nulls if np.isfinite(v)], dtype=np.float64)
    if len(nulls) < NULL_MIN:
        return math.nan
    return float((peak - nulls.mean()) / (nulls.std() + 1e-6))


def search_spread(peak, searched):
    """The search's peak against every pose it looked at (each template's
    refinement): (peak - their mean) / their spread."""
    searched = np.asarray(searched, dtype=np.float64).ravel()
    return float((peak - searched.mean()) / (searched.std() + 1e-6))


def read_placed(path):
    """fp_ridge_check --placed's file: [(probe, finger, touch, theta, d, score)] in its order."""
    out = []
    for k, r in enumerate(read_csv(path, ('probe', 'finger', 'touch', 'score', 'deg', 'dx', 'dy'))):
        theta, d = pc.ridge_to_common(number(r['deg'], path, k + 2, 'deg'), number(r['dx'], path, k + 2, 'dx'),
                                      number(r['dy'], path, k + 2, 'dy'))
        out.append((r['probe'], r['finger'], '%s_%s' % (r['finger'], r['touch']), theta, d,
                    number(r['score'], path, k + 2, 'score')))
    return out


class Board:
    """A board folder of fp_learn.py board --maps: its touches as the
    network sees them, their maps, and the impostor poses of the placed
    file of fp_ridge_check on it."""

    def __init__(self, folder, placed):
        rows = read_csv(os.path.join(folder, 'corpus.csv'), ('finger', 'impression'))
        self.fingers = {}
        self.touches = {}
        self.maps = {}
        for r in rows:
            label = '%s_%s' % (r['finger'], r['impression'])
            self.fingers.setdefault(r['finger'], []).append(label)
            self.touches[label] = HalfTouch(read_array(os.path.join(folder, label + '.pgm')))
            self.maps[label] = TouchMap(os.path.join(folder, label + '.map.csv'))
        placements = read_placed(placed)
        self.impostors = [p for p in placements if p[0].rsplit('_', 1)[0] != p[1]]
        self.genuine = [p for p in placements if p[0].rsplit('_', 1)[0] == p[1]]
        self.pose_error = {}
        first = next(iter(self.touches.values()))
        self.rows, self.cols = first.rows, first.cols
        self.size = canvas_size(self.rows, self.cols)
        self.chip = os.path.basename(os.path.normpath(folder)).rsplit('-', 1)[-1]


def genuine_pair(board, rng):
    """A genuine pair drawn at random: two touches of one finger at their
    exact correspondence, the canvas turned up to WRONG[0] degrees off their
    turn and the cells moved up to WRONG[1] pixels, with MIN_CELLS common
    cells or more. None when ten draws found no overlap."""
    names = sorted(board.fingers)
    for _ in range(10):
        labels = board.fingers[names[rng.randint(len(names))]]
        i, j = rng.choice(len(labels), 2, replace=False)
        a, b = board.touches[labels[i]], board.touches[labels[j]]
        x, y = cell_points(a.rows, a.cols)
        px, py = exact_points(board.maps[labels[i]], board.maps[labels[j]], 2 * x, 2 * y)
        px, py = px / 2.0, py / 2.0
        ok = ~np.isnan(px)
        if ok.sum() < MIN_CELLS:
            continue
        # The pair's turn: the least-squares turn of the cells' images.
        u = np.stack([x[ok] - x[ok].mean(), y[ok] - y[ok].mean()])
        v = np.stack([px[ok] - px[ok].mean(), py[ok] - py[ok].mean()])
        turn = math.degrees(math.atan2((u[0] * v[1] - u[1] * v[0]).sum(), (u * v).sum()))
        phi = turn + rng.uniform(-WRONG[0], WRONG[0])
        cx, cy = on_canvas(np.where(ok, px, 0.0), np.where(ok, py, 0.0), b, phi, board.size)
        wrong = rng.uniform(-WRONG[1], WRONG[1], 2) / 2.0
        pair = (a, b, phi, np.stack([cx + wrong[0], cy + wrong[1]], -1), ok)
        at = lambda v, n: np.clip(np.round(np.nan_to_num(v)).astype(int), 0, n - 1)
        if (ok & a.skin[::CELL, ::CELL] & b.skin[at(py, b.rows), at(px, b.cols)]).sum() >= MIN_CELLS:
            return pair
    return None


def impostor_pair(board, rng):
    """An impostor pair: a template the project placed for a probe of another
    finger, at its pose moved as a genuine pair's is."""
    return placed_pair(board, board.impostors[rng.randint(len(board.impostors))], rng)


def placed_error(board, placement):
    """How far the project's pose of a genuine placement puts the stored
    touch's cells from their exact matches in the probe (pixels, the median
    over the cells the probe shows; inf where it shows fewer than
    MIN_CELLS)."""
    probe, _, stored, theta, d, _ = placement
    a = board.touches[stored]
    x, y = cell_points(a.rows, a.cols)
    px, py = exact_points(board.maps[stored], board.maps[probe], 2 * x, 2 * y)
    ok = ~np.isnan(px)
    if ok.sum() < MIN_CELLS:
        return math.inf
    r = pc.rot(theta)
    qx = r[0, 0] * 2 * x + r[0, 1] * 2 * y + d[0]
    qy = r[1, 0] * 2 * x + r[1, 1] * 2 * y + d[1]
    return float(np.median(np.hypot(qx - px, qy - py)[ok]))


def project_pair(board, rng):
    """A genuine pair at the project's own pose: a template the project
    placed for a probe of its finger, with the pose's real error, moved as
    an impostor pair is; placements more than POSE_OFF pixels off the exact
    match are not correspondences and are drawn again. None when ten draws
    found none."""
    for _ in range(10 if board.genuine else 0):
        k = rng.randint(len(board.genuine))
        if k not in board.pose_error:
            board.pose_error[k] = placed_error(board, board.genuine[k])
        if board.pose_error[k] <= POSE_OFF:
            return placed_pair(board, board.genuine[k], rng)
    return None


def placed_pair(board, placement, rng):
    """A pair at a placement's pose (probe, finger, stored, theta, d, score),
    the canvas turned up to WRONG[0] degrees off it and the cells moved up to
    WRONG[1] pixels."""
    probe, _, stored, theta, d, _ = placement
    a, b = board.touches[stored], board.touches[probe]
    phi = theta + rng.uniform(-WRONG[0], WRONG[0])
    cx, cy = rigid_on_canvas(a, b, theta, d, phi, board.size)
    wrong = rng.uniform(-WRONG[1], WRONG[1], 2) / 2.0
    return a, b, phi, np.stack([cx + wrong[0], cy + wrong[1]], -1), np.ones(cx.shape, dtype=bool)


def pair_batch(torch, board, pairs):
    """The tensors of compare_cells for pairs (a, b, phi, grid, valid) of one board."""
    planes = np.stack([p[0].plane for p in pairs])
    skins = np.stack([p[0].skin for p in pairs]).astype(np.float32)
    canv = [canvas(p[1], p[2], board.size) for p in pairs]
    t = lambda v: torch.from_numpy(np.ascontiguousarray(v))
    return (t(planes), t(skins), t(np.stack([c[0] for c in canv])), t(np.stack([c[1] for c in canv])),
            t(np.stack([p[3] for p in pairs]).astype(np.float32)), t(np.stack([p[4] for p in pairs])))


def desc_scores(torch, model, planes, skins, cplanes, cskins, grid, valid):
    """compare_cells' scores of stored planes against probe canvases."""
    ds = model.describe(planes, skins)
    dc = model.describe(cplanes, cskins)
    return compare_cells(torch, model, ds, skins[:, ::CELL, ::CELL], dc, cskins, grid, valid)


def cmd_exact_train(args):
    torch = torch_ready(args.threads)
    torch.manual_seed(args.seed)
    rng = np.random.RandomState(args.seed)
    boards = []
    for item in args.board:
        folder, placed = item
        boards.append(Board(folder, placed))
        sys.stderr.write('fp_learn.py: %s: %d touches, %d impostor and %d genuine placements\n' % (
            folder, len(boards[-1].touches), len(boards[-1].impostors), len(boards[-1].genuine)))
    model = build(torch, 'desc')
    opt = torch.optim.Adam(model.parameters(), lr=args.lr)
    log = []
    for epoch in range(args.epochs):
        batches = []
        for g, board in enumerate(boards):
            pairs = [p for p in (genuine_pair(board, rng) for _ in range(args.pairs)) if p is not None]
            pairs += [p for p in (project_pair(board, rng) for _ in range(args.project_pairs)) if p is not None]
            labels = [1.0] * len(pairs)
            pairs += [impostor_pair(board, rng) for _ in range(len(labels))]
            labels += [0.0] * (len(pairs) - len(labels))
            order = rng.permutation(len(pairs))
            batches += [(g, [pairs[i] for i in order[k:k + BATCH]], [labels[i] for i in order[k:k + BATCH]])
                        for k in range(0, len(order), BATCH)]
        batches = [batches[k] for k in rng.permutation(len(batches))]
        total, count = 0.0, 0
        for g, pairs, labels in batches:
            tensors = list(pair_batch(torch, boards[g], pairs))
            if rng.randint(2):
                # The ridges' polarity means nothing: both planes in sign together.
                tensors[0], tensors[2] = -tensors[0], -tensors[2]
            # The best shift of the refinement, as a comparison takes it.
            out = desc_scores(torch, model, *tensors).max(1).values
            y = torch.tensor(labels)
            loss = torch.nn.functional.binary_cross_entropy_with_logits(out, y)
            total += descend(opt, loss) * len(pairs)
            count += len(pairs)
        log.append(total / count)
        sys.stderr.write('fp_learn.py: epoch %d loss %.4f (%d pairs)\n' % (epoch + 1, log[-1], count))
        # Written after every epoch: the file after epoch k is what --epochs k
        # makes (nothing in a pass depends on the passes still to come).
        save_exact(torch, args, model, boards, log)
    print('fp_learn.py: desc on exact pairs, %d parameters, loss %.4f' % (
        sum(p.numel() for p in model.parameters()), log[-1]))


def save_exact(torch, args, model, boards, log):
    params = sum(p.numel() for p in model.parameters())
    costs = {}
    for board in boards:
        touch, comparison = conv_macs(model, board.rows, board.cols)
        canvas_touch, _ = conv_macs(model, board.size, board.size)
        cells = -(-board.rows // CELL) * -(-board.cols // CELL)
        costs[board.chip] = {'macs_per_touch': touch, 'macs_per_probe_turn': canvas_touch,
                             'macs_per_comparison': comparison,
                             'comparisons_per_template': len(TURNS) * len(SHIFTS) ** 2,
                             'stored_bytes': (cells * DESC + 1) // 2 + (cells + 7) // 8}
    meta = {'form': 'desc', 'exact': True, 'boards': [os.path.basename(os.path.normpath(b[0])) for b in args.board],
            'epochs': len(log), 'seed': args.seed, 'lr': args.lr, 'pairs_per_chip': args.pairs,
            'project_pairs_per_chip': args.project_pairs, 'pose_off': POSE_OFF,
            'turns': list(TURNS), 'shifts': list(SHIFTS), 'wrong': list(WRONG), 'loss': log, 'parameters': params,
            'costs': costs, 'versions': versions(torch)}
    save_model(torch, args.out, model, meta)


def cmd_templates(args):
    """Every template the project placed for an attempt, each at its pose
    with the network's refinement (TURNS x SHIFTS about it), the best one."""
    torch = torch_ready(args.threads)
    model, meta = load_model(torch, args.model)
    if meta.get('form') != 'desc':
        raise InputError('%s: templates scores the descriptor form only' % args.model)
    placed = read_placed(args.placed)
    attempts = {}
    for p in placed:
        attempts.setdefault((p[0], p[1]), []).append(p)
    touches = {}

    def touch(label):
        if label not in touches:
            touches[label] = HalfTouch(read_array(os.path.join(args.images, label + '.pgm')))
        return touches[label]

    stored_desc = {}
    lines, first, spread, normal = [], [], [], []
    unscored = 0
    by_probe = {}
    for key in sorted(attempts):
        by_probe.setdefault(key[0], []).append(key)
    t = lambda v: torch.from_numpy(np.ascontiguousarray(v))
    with torch.no_grad():
        for probe_label, keys in sorted(by_probe.items()):
            probe = touch(probe_label)
            size = canvas_size(probe.rows, probe.cols)
            # The turns the probe's attempts ask for, each canvas described once.
            # --no-refine: the canvas at the pose's own turn, no shift.
            turns = (0,) if args.no_refine else TURNS
            plan = {key: [(row, round(row[3], 3) if args.no_refine else 2 * int(round(row[3] / 2.0)) + turn)
                          for row in (attempts[key][:1] if args.best_only else attempts[key]) for turn in turns]
                    for key in keys}
            phis = sorted({phi for items in plan.values() for _, phi in items})
            made = [canvas(probe, phi, size) for phi in phis]
            c_skin_all = t(np.stack([m[1] for m in made]))
            dc_all = torch.cat([model.describe(t(np.stack([m[0] for m in made[k:k + 64]])), c_skin_all[k:k + 64])
                                for k in range(0, len(made), 64)])
            at = {phi: k for k, phi in enumerate(phis)}
            for key in keys:
                items = plan[key]
                for row, _ in items:
                    if row[2] not in stored_desc:
                        stored = touch(row[2])
                        stored_desc[row[2]] = (model.describe(t(stored.plane[None]),
                                                              t(stored.skin[None].astype(np.float32))),
                                               t(stored.skin[None, ::CELL, ::CELL].astype(np.float32)))
                grid = []
                for row, phi in items:
                    cx, cy = rigid_on_canvas(touch(row[2]), probe, row[3], row[4], phi, size)
                    grid.append(np.stack([cx, cy], -1))
                index = torch.tensor([at[phi] for _, phi in items])
                ds = torch.cat([stored_desc[row[2]][0] for row, _ in items])
                s_skin = torch.cat([stored_desc[row[2]][1] for row, _ in items])
                valid = torch.ones(s_skin.shape, dtype=torch.bool)
                inner = np.zeros((1, 2), dtype=np.float32) if args.no_refine else shift_grid()
                grid = t(np.stack(grid).astype(np.float32))
                scores = compare_cells(torch, model, ds, s_skin, dc_all[index], c_skin_all[index], grid, valid,
                                       inner)
                peak = float(scores.max())
                lines.append('%s,%s,project,%.5f\n' % (key[0], key[1], peak))
                # The best-placed template's poses come first.
                first.append('%s,%s,project,%.5f\n' % (key[0], key[1], float(scores[:len(turns)].max())))
                if args.search_out:
                    spread.append('%s,%s,project,%.5f\n' % (key[0], key[1], search_spread(peak, scores.numpy())))
                if args.normalised_out:
                    # The same search (every template, every turn and shift)
                    # at each wrong offset: its best where it found common
                    # cells enough.
                    wrong, n = lattice_scores(torch, model, ds, s_skin, dc_all[index], c_skin_all[index],
                                              grid[:, 0, 0], valid, null_windows(inner))
                    wrong = wrong.masked_fill(n < MIN_CELLS, -math.inf).reshape(len(items), len(NULL_OFFSETS), -1)
                    best = wrong.amax((0, 2)).numpy()
                    z = search_normalised(peak, np.where(np.isfinite(best), best, np.nan))
                    if math.isnan(z):
                        unscored += 1
                    else:
                        normal.append('%s,%s,project,%.5f\n' % (key[0], key[1], z))
    write_text(args.out, SCORES_HEADER + ''.join(lines))
    if args.best_out:
        write_text(args.best_out, SCORES_HEADER + ''.join(first))
    if args.search_out:
        write_text(args.search_out, SCORES_HEADER + ''.join(spread))
    if args.normalised_out:
        write_text(args.normalised_out, SCORES_HEADER + ''.join(normal))
        sys.stderr.write('fp_learn.py: %d of %d attempts without %d wrong offsets of %d common cells or more '
                         '(no normalised score)\n' % (unscored, len(attempts), NULL_MIN, MIN_CELLS))


# ---- report ----

def read_scores(path):
    """A scores file (score's) by (probe, finger); an input fault naming the
    file, line and column otherwise."""
    return {(r['probe'], r['finger']): number(r['net'], path, k + 2, 'net')
            for k, r in enumerate(read_csv(path, ('probe', 'finger', 'net')))}


def read_attempts(path):
    """fp_eval's attempts.csv by (probe, finger), each score a number or
    empty (no score: 0)."""
    rows = read_csv(path, ('probe', 'finger', 'kind', 'status', 'score'))
    for k, a in enumerate(rows):
        if a['score']:
            number(a['score'], path, k + 2, 'score')
    return {(a['probe'], a['finger']): a for a in rows}


def attempt_rows(attempts_path, corpus_path, names_files):
    """The attempts a scores file holds (the probes'), with the project's
    score and each network's (a name pooled over its files)."""
    attempts = read_attempts(attempts_path)
    sets = {}
    if corpus_path:
        sets = {r['finger']: r['set'] for r in read_csv(corpus_path, ('finger', 'set'))}
    nets = {}
    for name, files in names_files:
        merged = {}
        for p, held in files:
            for k, v in read_scores(p).items():
                if held is None or sets.get(k[0].rsplit('_', 1)[0]) == held:
                    merged[k] = v
        nets[name] = merged
    return attempts, sets, nets


def build_rows(attempts, sets, nets, keys):
    rows = []
    for key in keys:
        a = attempts[key]
        r = {'genuine': a['kind'] == 'genuine', 'ok': a['status'] == 'ok',
             'project': float(a['score']) if a['score'] else 0.0, 'finger': a['finger'], 'set': sets.get(a['finger']),
             'probe_finger': key[0].rsplit('_', 1)[0]}
        for name, scores in nets.items():
            r[name] = scores.get(key)
        rows.append(r)
    for name, scores in nets.items():
        low = min(scores.values()) if scores else 0.0
        for r in rows:
            if r[name] is None:
                r[name] = low
    return rows


def distribution(rows, n):
    g = sorted(r[n] for r in rows if r['genuine'] and r['ok'])
    i = sorted(r[n] for r in rows if not r['genuine'] and r['ok'])
    return 'genuine median %.2f, 5th percentile %.2f; impostor median %.2f, 99th percentile %.2f, highest %.2f' % (
        g[len(g) // 2], g[len(g) // 20], i[len(i) // 2], i[int(0.99 * len(i))], i[-1])


def cross_validated(rows, cols):
    """poc_check.py's cross-validated logistic fit: each set scored by a fit
    (and its normalisation) on the other sets' attempts."""
    held = {}
    for s in sorted({r['set'] for r in rows}):
        train = [r for r in rows if r['set'] != s and r['ok']]
        fold = impostor_norms(train, cols)
        vec = lambda r, fold=fold: [(r[k] - fold[k][0]) / fold[k][1] for k in cols] + [
            1.0 if r['project'] <= 0 else 0.0]
        w = logistic([vec(r) for r in train], [1 if r['genuine'] else 0 for r in train], ridge=RIDGE_FIT)
        for r in rows:
            if r['set'] == s:
                held[id(r)] = sum(a * b for a, b in zip(w, vec(r) + [1.0]))
    return held


def equal_fusion(norm, cols):
    """The rule of the scores cols: each less its impostor attempts' mean
    over their spread (norm: impostor_norms'), added; the project's score
    alone as it is."""
    if cols == ('project',):
        return lambda r: r['project']
    return lambda r: sum((r[k] - norm[k][0]) / norm[k][1] for k in cols)


def fused_rule(rows, name):
    norm = impostor_norms(rows, ['project', name])
    return equal_fusion(norm, ('project', name)), norm


def rejected(rows, rule):
    """The genuine attempts rule rejects at each of FARS (frr_cells'
    thresholds: a failed attempt is a reject)."""
    genuine = [rule(r) if r['ok'] else -math.inf for r in rows if r['genuine']]
    impostor = [rule(r) if r['ok'] else -math.inf for r in rows if not r['genuine']]
    return [pc.frr_at(genuine, impostor, far)[1] for far in pc.FARS]


def lower_quantile(ranked, q):
    """The least of the ascending values ranked with a share q of them at or
    below it."""
    return ranked[max(0, math.ceil(q * len(ranked)) - 1)]


def bootstrap(rows, pairs, draws, seed):
    """Each pair (cols, base cols) of equal fusions: the rejects of cols
    less those of base at each of FARS, on rows and on draws resamples of
    the probes' fingers (drawn with replacement, as many as there are; a
    finger drawn k times brings every attempt of its probes k times), the
    normalisation and thresholds made again in each. [(on the data, [per
    resample])] per pair, each a list over FARS."""
    by_finger = {}
    for r in rows:
        by_finger.setdefault(r['probe_finger'], []).append(r)
    fingers = sorted(by_finger)
    names = sorted({k for cols, base in pairs for k in cols + base})

    def differences(sample):
        norm = impostor_norms(sample, names)
        made = {}
        for cols in {c for pair in pairs for c in pair}:
            made[cols] = rejected(sample, equal_fusion(norm, cols))
        return [[a - b for a, b in zip(made[cols], made[base])] for cols, base in pairs]
    rng = random.Random(seed)
    drawn = []
    for _ in range(draws):
        pick = [fingers[rng.randrange(len(fingers))] for _ in fingers]
        drawn.append(differences([r for f in pick for r in by_finger[f]]))
    return [(on_data, [d[i] for d in drawn]) for i, on_data in enumerate(differences(rows))]


def bootstrap_table(rows, nets, draws, seed):
    """bootstrap's figures at FAR 1e-3 and the strictest point of every
    fused rule against the shipped score and, with a score named single,
    against the control project + single."""
    shipped, bar = ('project',), ('project', 'single')
    pairs = [(bar, shipped, 'project + single', 'shipped')] if 'single' in nets else []
    for n in nets:
        if n == 'single':
            continue
        pairs.append((('project', n), shipped, 'project + %s' % n, 'shipped'))
        if 'single' in nets:
            pairs += [(('project', n), bar, 'project + %s' % n, 'project + single'),
                      (('project', 'single', n), shipped, 'project + single + %s' % n, 'shipped'),
                      (('project', 'single', n), bar, 'project + single + %s' % n, 'project + single')]
    figures = bootstrap(rows, [(cols, base) for cols, base, _, _ in pairs], draws, seed)
    print('\nrejects of the rule less those of the one it is set against, on the data [2.5th, 97.5th percentile of '
          '%d resamples of the fingers, seed %d], and the share of resamples where the rule rejects fewer:' % (
              draws, seed))
    print('| rule | against | FAR 1e-3 | strictest |')
    print('|---|---|---|---|')
    for (_, _, label, against), (on_data, drawn) in zip(pairs, figures):
        cells = []
        for i in (pc.FARS.index(1e-3), pc.FARS.index(0.0)):
            ranked = sorted(d[i] for d in drawn)
            cells.append('%+d [%+d, %+d] %.0f %%' % (on_data[i], lower_quantile(ranked, 0.025),
                                                     lower_quantile(ranked, 0.975),
                                                     100.0 * sum(1 for v in ranked if v < 0) / len(ranked)))
        print('| %s | %s | %s |' % (label, against, ' | '.join(cells)))


def cmd_report(args):
    names_files = parse_named(args.scores)
    attempts, sets, nets = attempt_rows(args.attempts, args.corpus, names_files)
    # The attempts fp_ridge_check made (--ridge): the probes against the
    # fingers of their set; the scores cover those it placed a template for.
    keys = set()
    for p in args.ridge:
        keys |= set(read_ridge(p))
    # A finger that did not enrol has no attempts in fp_eval's file.
    rows = build_rows(attempts, sets, nets, sorted(k for k in keys if k in attempts))
    if not rows:
        raise InputError('no attempt of %s is in %s' % (', '.join(args.ridge), args.attempts))
    genuine = [r for r in rows if r['genuine']]
    print('%d genuine attempts (%d scored 0 by the project), %d impostor attempts (%d scored 0)' % (
        len(genuine), sum(1 for r in genuine if r['project'] <= 0), len(rows) - len(genuine),
        sum(1 for r in rows if not r['genuine'] and r['project'] <= 0)))
    for n in nets:
        placed = sum(1 for k in keys if k in nets[n])
        print('  %s: %s (%d of %d attempts placed)' % (n, distribution(rows, n), placed, len(keys)))
    print('| FRR at FAR 1e-2 / 1e-3 / strictest | cells |')
    print('|---|---|')
    table = [('project (shipped, fp_eval)', lambda r: r['project'])]
    for n in nets:
        table.append(('%s alone' % n, lambda r, n=n: r[n]))
    for n in nets:
        f, _ = fused_rule(rows, n)
        table.append(('project + %s' % n, f))
        table.append(('project + %s, 0 never' % n, lambda r, f=f: f(r) if r['project'] > 0 else -math.inf))
    for name, rule in table:
        print('| %s | %s |' % (name, ' / '.join(pc.frr_cells(rows, rule))))
    if 'single' in nets:
        # Beside the control fused once more: what a network adds to it.
        for n in nets:
            if n == 'single':
                continue
            f = equal_fusion(impostor_norms(rows, ['project', 'single', n]), ('project', 'single', n))
            print('| project + single + %s | %s |' % (n, ' / '.join(pc.frr_cells(rows, f))))
    if args.corpus:
        fits = [['project', n] for n in nets] + [['project', 'single', n] for n in nets if n != 'single' and
                                                 'single' in nets]
        for cols in fits:
            held = cross_validated(rows, cols)
            print('| logistic: %s, scored 0 (cross-validated) | %s |' % (
                ', '.join(cols), ' / '.join(pc.frr_cells([r for r in rows if id(r) in held], lambda r: held[id(r)]))))
    if args.bootstrap:
        bootstrap_table(rows, nets, args.bootstrap, args.seed)
    generated_header = False
    for name, gen_attempts, gen_scores in args.generated:
        gattempts = read_attempts(gen_attempts)
        gnet = read_scores(gen_scores)
        # The impostor attempts the network scored (the probes against the
        # fingers of their set, where a template was placed).
        gkeys = sorted(k for k in gattempts if gattempts[k]['kind'] != 'genuine' and k in gnet)
        grows = build_rows(gattempts, {}, {name: gnet}, gkeys)
        f, _ = fused_rule(rows, name)
        if not generated_header:
            print('\ngenerated impostor attempts (%d of %s) passing the real fingers\' thresholds at FAR '
                  '1e-2 / 1e-3 / strictest:' % (len(grows), gen_attempts))
            print('| rule | passing |')
            print('|---|---|')
        rules = [('project + %s' % name, f)]
        if not generated_header:
            rules.insert(0, ('project', lambda r: r['project']))
        generated_header = True
        for label, rule in rules:
            imp = [rule(r) if r['ok'] else -math.inf for r in rows if not r['genuine']]
            cells = []
            for far in pc.FARS:
                t = threshold_at(imp, far)
                cells.append('%d' % sum(1 for r in grows if r['ok'] and rule(r) > t))
            print('| %s | %s |' % (label, ' / '.join(cells)))


def named(parts):
    """The value of an option NAME=FILE (parts 2) or NAME=FILE=FILE (parts
    3), each part given: a usage error otherwise."""
    what = 'NAME=FILE[@SET]' if parts == 2 else 'NAME=ATTEMPTS=SCORES'

    def convert(v):
        if v.count('=') != parts - 1 or not all(v.split('=')):
            raise ValueError('%s, each part given' % what)
        return v if parts == 2 else tuple(v.split('='))
    return convert


def parse_named(items):
    """NAME=FILE[@SET] items grouped by name in order: [(name, [(file, set or None)])]."""
    out = []
    for s in items:
        name, rest = s.split('=', 1)
        path, _, held = rest.partition('@')
        for n, files in out:
            if n == name:
                files.append((path, held or None))
                break
        else:
            out.append((name, [(path, held or None)]))
    return out


# ---- board ----

def started(how, cmd, **kw):
    """subprocess's how (run, Popen) of cmd; a tool that cannot be started
    (not built, not a program) named as an input fault."""
    try:
        return how(cmd, **kw)
    except OSError as e:
        raise InputError('%s cannot be run (%s)' % (cmd[0], e.strerror or e)) from None


def cmd_board(args):
    if os.path.exists(os.path.join(args.out, 'corpus-board.csv')):
        return
    make_folder(args.out)
    started(subprocess.run, [args.corpus_tool, '--chip', args.chip, '--fingers', str(args.fingers), '--impressions',
                    str(args.impressions), '--seed', str(args.seed), '--first-finger', '1', '--jobs', str(args.jobs),
                    '--out', args.out, '--force'] + (['--maps', str(args.maps)] if args.maps else []),
            check=True, stdout=subprocess.DEVNULL)
    src = os.path.join(args.out, 'corpus.csv')
    rows = read_csv(src, ('finger', 'impression', 'x_um', 'y_um', 'rotation_mdeg'))
    enrol = args.impressions * 2 // 3
    # fp_ridge_check meets a probe with the fingers of its thousand (a cut's
    # sets): finger f becomes 1000 s + k, ten fingers a set.
    number = lambda f: 1000 * ((int(f) - 1) // 10 + 1) + (int(f) - 1) % 10 + 1
    with open(os.path.join(args.out, 'corpus-cut.csv'), 'w') as o:
        o.write('finger,impression,set,print,role,x_um,y_um,rotation_mdeg\n')
        for r in rows:
            for ext in ('.pgm', '.map.csv') if args.maps else ('.pgm',):
                os.replace(os.path.join(args.out, '%s_%s%s' % (r['finger'], r['impression'], ext)),
                           os.path.join(args.out, '%d_%s%s' % (number(r['finger']), r['impression'], ext)))
            o.write('%d,%s,%d,board,%s,%s,%s,%s\n' % (
                number(r['finger']), r['impression'], (int(r['finger']) - 1) // 10 + 1,
                'enrol' if int(r['impression']) <= enrol else 'probe', r['x_um'], r['y_um'], r['rotation_mdeg']))
    os.replace(src, os.path.join(args.out, 'corpus-board.csv'))
    os.replace(os.path.join(args.out, 'corpus-cut.csv'), src)


# ---- run ----

def stepper(command):
    """step(out, cmd, log=None, aside=False): cmd run (its output to log)
    unless out is there already; a step that fails stops the command naming
    it. aside: cmd writes out + '.part', renamed to out once it succeeded,
    so that a step stopped half way leaves no out a rerun would keep."""
    def step(out, cmd, log=None, aside=False):
        if os.path.exists(out):
            return
        sys.stderr.write('fp_learn.py %s: %s\n' % (command, ' '.join(cmd)))
        with open(log or os.devnull, 'w') as lg:
            done = started(subprocess.run, cmd, stdout=lg, stderr=subprocess.STDOUT)
        if done.returncode:
            raise InputError('%s failed (exit %d)%s' % (cmd[0], done.returncode, ', see %s' % log if log else ''))
        if aside:
            os.replace(out + '.part', out)
    return step


def write_whole(path, text):
    """write_text to path + '.part', renamed to path once written: never a
    half-written path."""
    write_text(path + '.part', text)
    os.replace(path + '.part', path)


def folder_step(step, folder, made, command, log):
    """step of a tool writing the folder (command(folder) its command line),
    made in folder.part and renamed to folder once the tool has succeeded: a
    tool stopped or failed half way (a cut's list or fp_eval's attempts
    written, the rest not) leaves nothing a rerun would keep as done."""
    if os.path.exists(os.path.join(folder, made)):
        return
    part = folder + '.part'
    shutil.rmtree(part, ignore_errors=True)
    step(os.path.join(part, made), command(part), log)
    # A folder without its output: a run stopped before this rule.
    shutil.rmtree(folder, ignore_errors=True)
    os.replace(part, folder)


def cut_command(tools, chip, seed, sets, prints, out, jobs):
    """fp_cut_prints of the print sets [(name, dpi)] in prints."""
    cmd = [os.path.join(tools, 'corpus', 'fp_cut_prints'), '--chip', chip, '--seed', str(seed), '--out', out,
           '--force', '--jobs', str(jobs)]
    dpi = None
    for name, d in sets:
        if d != dpi:
            cmd += ['--dpi', str(d)]
            dpi = d
        cmd += ['--prints', os.path.join(prints, name)]
    return cmd


def write_single(ridge_path, out):
    """The ridge correlation's own single score of fp_ridge_check's file
    as a scores file (the control)."""
    if os.path.exists(out):
        return
    rows = read_ridge(ridge_path)
    write_whole(out, 'probe,finger,source,net\n' + ''.join(
        '%s,%s,project,%s\n' % (probe, finger, r['single']) for (probe, finger), r in sorted(rows.items())))


def cmd_run(args):
    w, t = args.work, args.tools
    make_folder(w)
    me = os.path.abspath(__file__)
    py = sys.executable
    step = stepper('run')

    for chip in CHIPS:
        for kind, sets in (('real', REAL_SETS), ('syn', GENERATED_SETS)):
            images = os.path.join(w, '%s-%s' % (kind, chip))
            folder_step(step, images, 'corpus.csv', lambda out: cut_command(
                t, chip, CUT_SEED, sets, args.prints, out, args.jobs), None)
            ev = os.path.join(w, 'eval-%s-%s' % (kind, chip))
            folder_step(step, ev, 'attempts.csv', lambda out: [
                os.path.join(t, 'eval', 'fp_eval'), '--chip', chip, '--images', images, '--enrol', str(ENROL),
                '--out', out, '--impostors-from-enrolment', '--jobs', str(args.jobs)], ev + '.log')
            ridge(args, chip, images, os.path.join(w, 'ridge-%s-%s.csv' % (kind, chip)),
                  os.path.join(ev, 'summary.json'), step)
            step(os.path.join(w, 'pairs-%s-%s.npz' % (kind, chip)),
                 [py, me, 'pairs', '--images', images, '--ridge', os.path.join(w, 'ridge-%s-%s.csv' % (kind, chip)),
                  '--kind', kind, '--jobs', str(args.jobs), '--out', os.path.join(w, 'pairs-%s-%s.npz' % (kind, chip))],
                 os.path.join(w, 'pairs-%s-%s.log' % (kind, chip)))
        board = os.path.join(w, 'board-%s' % chip)
        step(os.path.join(board, 'corpus-board.csv'),
             [py, me, 'board', '--corpus-tool', os.path.join(t, 'corpus', 'fp_corpus'), '--chip', chip,
              '--fingers', str(BOARD[0]), '--impressions', str(BOARD[1]), '--seed', str(BOARD[2]),
              '--jobs', str(args.jobs), '--out', board])
        ridge(args, chip, board, os.path.join(w, 'ridge-board-%s.csv' % chip), None, step)
        step(os.path.join(w, 'pairs-board-%s.npz' % chip),
             [py, me, 'pairs', '--images', board, '--ridge', os.path.join(w, 'ridge-board-%s.csv' % chip),
              '--kind', 'board', '--truth', '--jobs', str(args.jobs), '--out',
              os.path.join(w, 'pairs-board-%s.npz' % chip)], os.path.join(w, 'pairs-board-%s.log' % chip))
    if args.data_only:
        return
    pairs = [os.path.join(w, 'pairs-%s-%s.npz' % (k, c)) for k in ('board', 'real') for c in CHIPS]
    common = ['--threads', str(args.threads), '--epochs', str(args.epochs)]
    runs = []
    for form in ('desc', 'verifier'):
        runs += [('%s-board' % form, form, ['--no-real'])] + [
            ('%s-real%d' % (form, k), form, ['--hold-out', str(k)]) for k in range(1, len(REAL_SETS) + 1)]

    def train_and_score(run):
        name, form, extra = run
        model = os.path.join(w, 'model-%s.pt' % name)
        step(model, [py, me, 'train', '--form', form, '--pairs'] + pairs + ['--out', model] + extra + common,
             os.path.join(w, 'model-%s.log' % name))
        for kind in ('real', 'syn'):
            for chip in CHIPS:
                out = os.path.join(w, 'scores-%s-%s-%s.csv' % (name, kind, chip))
                step(out, [py, me, 'score', '--model', model, '--pairs',
                           os.path.join(w, 'pairs-%s-%s.npz' % (kind, chip)), '--out', out,
                           '--threads', str(args.threads)])

    # --jobs trainings side by side, each on --threads threads (a training's
    # result does not depend on how many run beside it).
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(args.jobs) as ex:
        list(ex.map(train_and_score, runs))
    # The generated sets, for the mix with the real sets: the mean of the
    # four folds' scores (no fold saw them).
    for form in ('desc', 'verifier'):
        for chip in CHIPS:
            out = os.path.join(w, 'scores-%s-realall-syn-%s.csv' % (form, chip))
            folds = [read_scores(os.path.join(w, 'scores-%s-real%d-syn-%s.csv' % (form, k, chip)))
                     for k in range(1, len(REAL_SETS) + 1)]
            with open(out, 'w') as o:
                o.write('probe,finger,source,net\n')
                for key in sorted(folds[0]):
                    o.write('%s,%s,project,%.5f\n' % (key[0], key[1], sum(f[key] for f in folds) / len(folds)))
    for kind in ('real', 'syn'):
        for chip in CHIPS:
            out = os.path.join(w, 'scores-plain-%s-%s.csv' % (kind, chip))
            step(out, [py, me, 'score', '--plain', '--pairs', os.path.join(w, 'pairs-%s-%s.npz' % (kind, chip)),
                       '--out', out])
        # The control: the ridge correlation's own single score (which the
        # project's score already fuses) fused once more, a reweighing with
        # no new evidence.
        for chip in CHIPS:
            write_single(os.path.join(w, 'ridge-%s-%s.csv' % (kind, chip)),
                         os.path.join(w, 'scores-single-%s-%s.csv' % (kind, chip)))
    with open(os.path.join(w, 'report.md'), 'w') as rep:
        for chip in CHIPS:
            rep.write('\n### %s\n\n' % chip)
            rep.flush()
            scores = lambda name, kind: os.path.join(w, 'scores-%s-%s-%s.csv' % (name, kind, chip))
            gen_attempts = os.path.join(w, 'eval-syn-%s' % chip, 'attempts.csv')
            cmd = [py, me, 'report', '--attempts', os.path.join(w, 'eval-real-%s' % chip, 'attempts.csv'),
                   '--corpus', os.path.join(w, 'real-%s' % chip, 'corpus.csv'),
                   '--ridge', os.path.join(w, 'ridge-real-%s.csv' % chip),
                   '--scores', 'plain=%s' % scores('plain', 'real'),
                   '--generated', 'plain=%s=%s' % (gen_attempts, scores('plain', 'syn')),
                   '--scores', 'single=%s' % scores('single', 'real'),
                   '--generated', 'single=%s=%s' % (gen_attempts, scores('single', 'syn'))]
            for form in ('desc', 'verifier'):
                cmd += ['--scores', '%s-board=%s' % (form, scores('%s-board' % form, 'real')),
                        '--generated', '%s-board=%s=%s' % (form, gen_attempts, scores('%s-board' % form, 'syn'))]
                for k in range(1, len(REAL_SETS) + 1):
                    cmd += ['--scores', '%s-real=%s@%d' % (form, scores('%s-real%d' % (form, k), 'real'), k)]
                cmd += ['--generated', '%s-real=%s=%s' % (form, gen_attempts, scores('%s-realall' % form, 'syn'))]
            started(subprocess.run, cmd, check=True, stdout=rep)
    print('fp_learn.py: %s' % os.path.join(w, 'report.md'))


def scores_made_with(model, digest_file, scores):
    """Scores kept from a run are the model's only while its file is the one
    they were made with (a model trained again under the same name is not):
    `scores` removed where digest_file does not hold the model file's sha256.
    Returns what records it once the scores are made."""
    with open(model, 'rb') as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    kept = None
    if os.path.exists(digest_file):
        with open(digest_file) as f:
            kept = f.read().strip()
    if kept != digest:
        for stale in tuple(scores) + (digest_file,):
            if os.path.exists(stale):
                os.remove(stale)

    return lambda: write_whole(digest_file, digest + '\n')


def cmd_validate(args):
    w, chip = args.work, args.chip
    tools = os.path.join(args.build, 'tools')
    # What the steps need, named before any work (the last step is minutes in).
    for tool in ('corpus/fp_cut_prints', 'eval/fp_eval', 'diagnose/fp_ridge_check'):
        if not os.access(os.path.join(tools, tool), os.X_OK):
            raise InputError('%s is not built in %s (tools/setup.sh default %s)' % (
                os.path.basename(tool), args.build, os.path.basename(tool)))
    for name, _ in REAL_SETS:
        if not os.path.isdir(os.path.join(args.prints, name)):
            raise InputError('--prints %s holds no %s' % (args.prints, name))
    if not os.path.isfile(args.model):
        raise InputError('--model %s: no such file' % args.model)
    # A file torch.save did not write whole is named now, not minutes in
    # at the scoring step (torch's files are zip archives).
    if not zipfile.is_zipfile(args.model):
        raise InputError('--model %s: not a model of fp_learn.py train (not a whole torch file)' % args.model)
    make_folder(w)
    me = os.path.abspath(__file__)
    step = stepper('validate')
    # Another cut than the default is named so: a kept folder of one is
    # never taken for the other.
    tag = '%s-seed%d%s' % (chip, args.seed, '' if args.probes_per_impression == PROBES_PER_IMPRESSION else
                           '-probes%d' % args.probes_per_impression)
    images = os.path.join(w, 'cut-%s' % tag)
    folder_step(step, images, 'corpus.csv', lambda out: cut_command(
        tools, chip, args.seed, REAL_SETS, args.prints, out, args.jobs) + [
            '--probes-per-impression', str(args.probes_per_impression)], images + '.log')
    ev = os.path.join(w, 'eval-%s' % tag)
    folder_step(step, ev, 'attempts.csv', lambda out: [
        os.path.join(tools, 'eval', 'fp_eval'), '--chip', chip, '--images', images, '--enrol', str(ENROL),
        '--impostors-from-enrolment', '--jobs', str(args.jobs), '--out', out], ev + '.log')
    ridge_out, placed = os.path.join(w, 'ridge-%s.csv' % tag), os.path.join(w, 'placed-%s.csv' % tag)
    # The placements last: a run stopped half way leaves no placed file.
    step(placed, [os.path.join(tools, 'diagnose', 'fp_ridge_check'), '--chip', chip, '--images', images,
                  '--no-surface', '--summary', os.path.join(ev, 'summary.json'), '--out', ridge_out,
                  '--placed', placed + '.part', '--jobs', str(args.jobs)], os.path.join(w, 'ridge-%s.log' % tag),
         aside=True)
    single = os.path.join(w, 'scores-single-%s.csv' % tag)
    write_single(ridge_out, single)
    model = os.path.splitext(os.path.basename(args.model))[0]
    best = os.path.join(w, 'scores-%s-best-%s.csv' % (model, tag))
    norm = os.path.join(w, 'scores-%s-bestnorm-%s.csv' % (model, tag))
    digest_file = os.path.join(w, 'scores-%s-%s.model-sha256' % (model, tag))
    made_with = scores_made_with(args.model, digest_file, (best, norm))
    step(norm, [sys.executable, me, 'templates', '--model', args.model, '--images', images, '--placed', placed,
                '--best-only', '--out', best, '--normalised-out', norm + '.part', '--threads', str(args.threads)],
         os.path.join(w, 'scores-%s-%s.log' % (model, tag)), aside=True)
    made_with()
    report = os.path.join(w, 'report-%s-%s.md' % (model, tag))
    with open(report + '.part', 'w') as rep:
        done = started(subprocess.run, [
            sys.executable, me, 'report', '--attempts', os.path.join(ev, 'attempts.csv'), '--corpus',
            os.path.join(images, 'corpus.csv'), '--ridge', ridge_out, '--scores', 'single=%s' % single,
            '--scores', '%s-best=%s' % (args.name, best), '--scores', '%s-bestnorm=%s' % (args.name, norm),
            '--bootstrap', str(args.bootstrap), '--seed', str(args.bootstrap_seed)], stdout=rep)
    if done.returncode:
        raise InputError('fp_learn.py report failed (exit %d)' % done.returncode)
    os.replace(report + '.part', report)
    with open(report) as f:
        sys.stdout.write(f.read())


def ridge(args, chip, images, out, summary, step):
    """fp_ridge_check on a folder, in --jobs shards side by side, joined."""
    if os.path.exists(out):
        return
    tool = os.path.join(args.tools, 'diagnose', 'fp_ridge_check')
    procs = []
    for s in range(args.jobs):
        cmd = [tool, '--chip', chip, '--images', images, '--no-surface', '--shard', '%d/%d' % (s, args.jobs),
               '--out', '%s.%d' % (out, s)]
        if summary:
            cmd += ['--summary', summary]
        procs.append(started(subprocess.Popen, cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    codes = [p.wait() for p in procs]
    if any(codes):
        raise InputError('%s failed (exit %d) on %s' % (tool, max(codes, key=abs), images))
    with open(out + '.tmp', 'w') as o:
        for s in range(args.jobs):
            with open('%s.%d' % (out, s)) as f:
                lines = f.readlines()
            o.writelines(lines if s == 0 else lines[1:])
            os.remove('%s.%d' % (out, s))
    os.replace(out + '.tmp', out)


OUTPUTS = [
    ('pairs --out PAIRS.npz', 'numpy arrays, one entry a pair: probe, finger (the attempt), a, b (the stored plane and the\n'
                              'probe\'s moved, half resolution, float16), m (the common skin), sa, sb (each touch\'s own\n'
                              'skin), genuine, set (the print set), source (project: the project\'s pose; truth: the\n'
                              'model\'s), off (the project\'s genuine pose off the model\'s); chip (the folder\'s name), kind'),
    ('train --out MODEL.pt', 'torch\'s file of {meta, state}: the parameters and what MODEL.json holds'),
    ('train: MODEL.json beside it', 'form, pairs, hold_out, no_real, epochs, seed, lr, training_pairs, genuine, loss (each\n'
                                    'epoch\'s), parameters, costs {chip: macs_per_touch, macs_per_comparison,\n'
                                    'stored_bytes}, versions {python, numpy, torch}'),
    ('exact-train --out MODEL.pt', 'as train\'s (MODEL.json beside it: boards, pairs_per_chip, project_pairs_per_chip,\n'
                                   'pose_off, turns, shifts, wrong, loss,\n'
                                   'parameters, costs {chip: macs_per_touch, macs_per_probe_turn, macs_per_comparison,\n'
                                   'comparisons_per_template, stored_bytes}, versions)'),
    ('templates --out SCORES.csv', 'as score\'s: probe, finger, source (project), net (the best over the templates)'),
    ('templates --search-out, --normalised-out', 'the same columns, net the best score against the search\'s own poses\n'
                                                 'or against the same search at wrong offsets'),
    ('score --out SCORES.csv', 'probe, finger, source (project), net (the network\'s score, or the plain correlation)'),
    ('board --out DIR', 'corpus.csv (finger, impression, set, print, role, x_um, y_um, rotation_mdeg), corpus-board.csv\n'
                        '(fp_corpus\'s own) and the touches <finger>_<n>.pgm (with --maps their <finger>_<n>.map.csv)'),
    ('validate --work W', 'W/report-MODEL-CHIP-seedS.md (report\'s table with the bootstrap) and every step\'s files:\n'
                          'cut-CHIP-seedS/, eval-CHIP-seedS/, ridge-, placed-, scores-single-CHIP-seedS.csv,\n'
                          'scores-MODEL-best-, scores-MODEL-bestnorm-CHIP-seedS.csv and the model file\'s\n'
                          'sha256 they were made with, scores-MODEL-CHIP-seedS.model-sha256 (-probesK after seedS\n'
                          'with another --probes-per-impression); a step stopped half way leaves NAME.part'),
    ('run --work W', 'W/report.md (report\'s tables for each chip) and every step\'s files: cuts, eval-*, ridge-*.csv,\n'
                     'board-*, pairs-*.npz, model-*.pt, model-*.json, scores-*.csv'),
    ('stdout', 'report prints its tables (FRR in percent, with counts)'),
]


def parser():
    ap = ToolParser('fp_learn.py', __doc__, outputs=OUTPUTS)
    sub = ap.commands()
    threads = whole(1, 64)
    pa = sub.add_parser('pairs', help='the aligned pairs of a cut folder or a board folder')
    pa.option('--images', required=True, help='the folder of touches (corpus.csv, <finger>_<n>.pgm)')
    pa.option('--ridge', required=True, help="fp_ridge_check's file of that folder (its poses)")
    pa.option('--out', required=True, help='the pairs file to write (a file; its folder is made)')
    pa.option('--kind', kind=choice('real', 'syn', 'board'), required=True,
              help='what the folder holds: real, syn (generated prints) or board')
    pa.flag('--truth', help='genuine pairs at the finger model\'s pose too (a folder of board)')
    pa.option('--jobs', kind=threads, default=3, help='worker processes, 1 to 64 (default 3)')
    tr = sub.add_parser('train', help='a network trained on pairs files')
    tr.option('--form', kind=choice('desc', 'verifier'), required=True, help='the network: desc or verifier')
    tr.option('--pairs', nargs='+', required=True, help='the pairs files (one or more, after one --pairs)')
    tr.option('--out', required=True, help='the model file to write (a file; MODEL.json is written beside it)')
    tr.option('--hold-out', help='the real print set left out (1 to 4)')
    tr.flag('--no-real', help='no real set at all: the board alone')
    tr.flag('--truth-pairs', help="train on the board's pairs at the model's pose too")
    tr.option('--epochs', kind=whole(1, 1000), default=EPOCHS, help='passes, 1 to 1000 (default %d)' % EPOCHS)
    tr.option('--seed', kind=whole(0, 2 ** 31 - 1), default=67, help='the seed of the weights and batches (default 67)')
    tr.option('--lr', kind=real(1e-6, 1.0), default=3e-3, help='the learning rate (default 3e-3)')
    tr.option('--threads', kind=threads, default=3, help='torch\'s threads, 1 to 64 (default 3)')
    sc = sub.add_parser('score', help='the network\'s (or the plain correlation\'s) score of every pair')
    sc.option('--model', help='the model file of train')
    sc.flag('--plain', help='the untrained reference: the planes\' correlation (instead of --model)')
    sc.option('--pairs', nargs='+', required=True, help='the pairs files (one or more, after one --pairs)')
    sc.option('--out', required=True, help='the scores file to write (a file; its folder is made)')
    sc.option('--threads', kind=threads, default=3, help='torch\'s threads, 1 to 64 (default 3)')
    sc.refuse_together('--model', '--plain', 'one of them')
    ex = sub.add_parser('exact-train', help="the descriptor network trained on the board's exact pairs")
    ex.option('--board', kind=named(2), repeat=True, required=True,
              help="FOLDER=PLACED, may be repeated: a folder of board --maps and fp_ridge_check --placed's file of "
                   "it (its impostor poses)")
    ex.option('--out', required=True, help='the model file to write (a file; MODEL.json is written beside it)')
    ex.option('--pairs', kind=whole(1, 1000000), default=EXACT_PAIRS,
              help='genuine pairs a chip an epoch, as many impostor pairs (default %d)' % EXACT_PAIRS)
    ex.option('--project-pairs', kind=whole(0, 1000000), default=0,
              help="genuine pairs a chip an epoch at the project's own poses too (its genuine placements on the "
                   "board within %g pixels of the exact match; as many impostor pairs more; default 0)" % POSE_OFF)
    ex.option('--epochs', kind=whole(1, 1000), default=EXACT_EPOCHS, help='passes (default %d)' % EXACT_EPOCHS)
    ex.option('--seed', kind=whole(0, 2 ** 31 - 1), default=67, help='the seed of the weights and draws (default 67)')
    ex.option('--lr', kind=real(1e-6, 1.0), default=3e-3, help='the learning rate (default 3e-3)')
    ex.option('--threads', kind=threads, default=2, help="torch's threads, 1 to 64 (default 2)")
    te = sub.add_parser('templates', help="the descriptor network's best score over every template placed")
    te.option('--model', required=True, help='a descriptor model (train --form desc or exact-train)')
    te.option('--images', required=True, help='the folder of touches (<finger>_<n>.pgm)')
    te.option('--placed', required=True, help="fp_ridge_check --placed's file of that folder")
    te.option('--out', required=True, help='the scores file to write (a file; its folder is made)')
    te.flag('--best-only', help="only the template the project's correlation placed best (still refined)")
    te.flag('--no-refine', help="each template at the project's pose alone (no turn or shift about it)")
    te.option('--best-out', help="the best-placed template's scores alone (refined) to this file too")
    te.option('--search-out', help="the best score against every pose the search looked at (its mean and spread) "
              "to this file too")
    te.option('--normalised-out', help="the best score against the same search at wrong offsets (their mean and "
              "spread) to this file too")
    te.option('--threads', kind=threads, default=1, help="torch's threads, 1 to 64 (default 1)")
    rp = sub.add_parser('report', help='FRR of the project\'s score, each network\'s and the fused rules')
    rp.option('--attempts', required=True, help="fp_eval's attempts.csv of the cut")
    rp.option('--corpus', help='the cut\'s corpus.csv (print sets: the logistic fit held out by set)')
    rp.option('--ridge', repeat=True, required=True, help="fp_ridge_check's file of the cut (may be repeated)")
    rp.option('--scores', kind=named(2), repeat=True, required=True,
              help='NAME=SCORES.csv[@SET], may be repeated: a NAME given twice pools its files, each for SET')
    rp.option('--generated', kind=named(3), repeat=True,
              help='NAME=ATTEMPTS=SCORES of a generated cut, NAME one of --scores (may be repeated)')
    rp.option('--bootstrap', kind=whole(1, 1000000), help='each fused rule against the shipped score (and against '
              'project + single), resampled over the fingers this many times')
    rp.option('--seed', kind=whole(0, 2 ** 31 - 1), default=1, help="the resamples' seed (default 1)")
    bo = sub.add_parser('board', help='a corpus of the board\'s fingers in a cut folder\'s form')
    bo.option('--corpus-tool', required=True, help='fp_corpus (the built program)')
    bo.option('--chip', kind=chip(SHIPPED), required=True, help='the chip (%s)' % ', '.join(CHIPS))
    bo.option('--fingers', kind=whole(1, 10000), default=BOARD[0], help='fingers (default %d)' % BOARD[0])
    bo.option('--impressions', kind=whole(2, 255), default=BOARD[1], help='touches a finger (default %d)' % BOARD[1])
    bo.option('--seed', kind=whole(0, 2 ** 31 - 1), default=BOARD[2], help='fp_corpus\'s seed (default %d)' % BOARD[2])
    bo.option('--jobs', kind=threads, default=3, help='fp_corpus\'s workers, 1 to 64 (default 3)')
    bo.option('--maps', kind=whole(1, 64), help="each touch's exact map onto its finger too, a grid point every MAPS "
              "pixels (fp_corpus --maps): <finger>_<n>.map.csv")
    bo.option('--out', required=True, help='the folder to write (made with its parents)')
    ru = sub.add_parser('run', help='everything from the prints and the tools built to W/report.md')
    ru.option('--work', required=True, help='the work folder (outside the repository; made with its parents)')
    ru.option('--tools', required=True, help='the built tools\' folder (BUILD/tools)')
    ru.option('--prints', required=True, help='the folder of the print sets')
    ru.option('--jobs', kind=threads, default=3, help='trainings and workers side by side, 1 to 64 (default 3)')
    ru.option('--threads', kind=threads, default=1, help='torch\'s threads a training, 1 to 64 (default 1)')
    ru.option('--epochs', kind=whole(1, 1000), default=EPOCHS, help='passes a training (default %d)' % EPOCHS)
    ru.flag('--data-only', help='stop before the trainings')
    va = sub.add_parser('validate', help="one chip's validation table from the real prints: cut, fp_eval, "
                        "fp_ridge_check, the model's scores, report with the bootstrap")
    va.option('--chip', kind=chip(SHIPPED), required=True, help='the chip (%s)' % ', '.join(CHIPS))
    va.option('--model', required=True, help="the descriptor model (exact-train's MODEL.pt)")
    va.option('--prints', required=True, help='the folder of the print sets (%s)' % ', '.join(
        n for n, _ in REAL_SETS))
    va.option('--work', required=True, help='the work folder (outside the repository; made with its parents); '
              'steps whose output is there are kept')
    va.option('--build', default=os.path.normpath(os.path.join(HERE, '..', '..', 'build', 'default')),
              help='the build folder holding tools/ (default: build/default of this repository)')
    va.option('--seed', kind=whole(0, 2 ** 31 - 1), default=2, help="fp_cut_prints' seed (default 2)")
    va.option('--probes-per-impression', kind=whole(1, 64), default=PROBES_PER_IMPRESSION,
              help='probe touches cut per later impression (default %d; another count adds -probesK to the '
              "folders' and files' names)" % PROBES_PER_IMPRESSION)
    va.option('--name', kind=text, default='net', help="the model's rows in the table: NAME-best and NAME-bestnorm "
              "(default net)")
    va.option('--bootstrap', kind=whole(1, 1000000), default=2000, help="report's resamples (default 2000)")
    va.option('--bootstrap-seed', kind=whole(0, 2 ** 31 - 1), default=1, help="report's --seed (default 1)")
    va.option('--jobs', kind=threads, default=1, help='the tools\' workers, 1 to 64 (default 1)')
    va.option('--threads', kind=threads, default=1, help='torch\'s threads, 1 to 64 (default 1)')
    return ap, {'score': sc, 'report': rp}


def main():
    ap, subs = parser()
    args = ap.parse()
    if args.command == 'score' and args.model is None and not args.plain:
        subs['score'].error('--model (or --plain) is needed')
    if args.command == 'report':
        names = {s.split('=', 1)[0] for s in args.scores}
        for name, _, _ in args.generated:
            if name not in names:
                subs['report'].error('--generated %s=... is not allowed: NAME one of --scores (%s)' % (
                    name, ', '.join(sorted(names))))
    if MISSING_MODULE is not None:
        raise MISSING_MODULE
    if args.command == 'exact-train':
        args.board = [tuple(b.split('=', 1)) for b in args.board]
    {'exact-train': cmd_exact_train, 'templates': cmd_templates, 'pairs': cmd_pairs, 'train': cmd_train, 'score': cmd_score, 'report': cmd_report, 'board': cmd_board,
     'run': cmd_run, 'validate': cmd_validate}[args.command](args)
    return 0


if __name__ == '__main__':
    sys.exit(run('fp_learn.py', main))

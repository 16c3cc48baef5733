#!/usr/bin/python3
"""A compact learned second opinion on an aligned pair of touches,
measured beside the project's decisions: does a small network, at the pose
the project's deepest stage finds, hold evidence the shipped score lacks?
A prototype and its measurement, not a stage of the library.

  fp_learn.py pairs --images DIR --ridge RIDGE.csv --out PAIRS.npz [--truth] [--jobs J]
  fp_learn.py train --form desc|verifier --pairs PAIRS.npz [...] --out MODEL.pt
                    [--hold-out SET] [--no-real] [--epochs E] [--seed S] [--threads T]
  fp_learn.py score (--model MODEL.pt | --plain) --pairs PAIRS.npz [...] --out SCORES.csv [--threads T]
  fp_learn.py report --attempts EVAL/attempts.csv --corpus DIR/corpus.csv --scores NAME=SCORES.csv [...]
                     [--generated NAME=EVAL/attempts.csv=SCORES.csv ...]
  fp_learn.py board --corpus-tool fp_corpus --chip ID --fingers N --impressions K --seed S
                    --out DIR [--jobs J]
  fp_learn.py run --work W --tools BUILD/tools --prints PRINTS [--jobs J] [--threads T] [--epochs E]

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

board: a corpus of the board's fingers (fp_corpus) made readable by
fp_ridge_check: corpus.csv with a set (ten fingers each, finger f numbered
1000 s + k as a cut numbers its sets' fingers) and a role (the first two
thirds of each finger's touches enrol, the rest are probes), each touch's
pose kept (x_um, y_um, rotation_mdeg); fp_corpus's own file beside it as
corpus-board.csv (its numbers).

run: everything from the prints and the tools built: cuts, fp_eval and
fp_ridge_check runs, board corpora, pairs, the trainings (both forms; the
board alone, and the board with the real sets held out in turn; the
generated sets scored by the board's model and by the mean of the four
folds', which none of them saw; --jobs trainings side by side, each on
--threads threads) and the report, in W/report.md (W outside the
repository). Steps whose output exists are kept.

Needs numpy, scipy, PIL and torch (Debian's python3-torch).
"""
import argparse
import csv
import json
import math
import os
import platform
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np
from scipy import ndimage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'diagnose'))
import poc_check as pc  # noqa: E402
from pose_agreement import logistic  # noqa: E402
from pose_rescue import Parser, output_ready  # noqa: E402
from set_folds import impostor_norms, threshold_at  # noqa: E402

CHIPS = ('0x0415', '0x0423', '0x0422')
REAL_SETS = [('fvc2000_db3_b', 500), ('fvc2002_db1_b', 500), ('fvc2004_db1_b', 500), ('fvc2004_db3_b', 512)]
GENERATED_SETS = [('fvc2000_db4_b', 500), ('fvc2004_db4_b', 500)]
CUT_SEED = 1
ENROL = 16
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
        stored = pc.read_pgm(os.path.join(images, '%s.pgm' % stored_label))
        probe = pc.read_pgm(os.path.join(images, '%s.pgm' % key[0]))
        a, b, m, sa, sb = aligned(stored, probe, theta, d, own_skin=True)
        out.append((key, a, b, m, genuine, corpus[key[1]]['set'], source, off, sa, sb))
    return out


def cmd_pairs(args):
    try:
        with open(os.path.join(args.images, 'corpus.csv'), newline='') as f:
            rows = list(csv.DictReader(f))
        ridge = pc.read_ridge(args.ridge)
    except (OSError, ValueError, KeyError) as e:
        sys.exit('fp_learn.py: %s' % e)
    corpus = {}
    touches = {}
    for r in rows:
        corpus.setdefault(r['finger'], r)
        touches['%s_%s' % (r['finger'], r['impression'])] = r
    first = pc.read_pgm(os.path.join(args.images, '%s.pgm' % next(iter(touches))))
    size = first.shape
    if args.truth and 'rotation_mdeg' not in rows[0]:
        sys.exit('fp_learn.py: --truth: %s/corpus.csv keeps no poses (a folder of fp_learn.py board)' % args.images)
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
    output_ready('fp_learn.py', args.out)
    _PAIRS.update(images=args.images, corpus=corpus)
    chunks = [jobs[k::max(1, args.jobs * 8)] for k in range(max(1, args.jobs * 8))]
    results = []
    with ProcessPoolExecutor(args.jobs) as ex:
        for part in ex.map(_pairs_job, chunks):
            results.extend(part)
    results.sort(key=lambda t: (t[6], t[0]))
    # Only pairs whose common skin is a tenth of the stored touch or more can be compared.
    keep = [t for t in results if t[3].mean() >= 0.1]
    np.savez_compressed(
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
        with np.load(p) as z:
            d = {k: z[k] for k in z.files}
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
        sys.exit('fp_learn.py: no training pairs')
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
            opt.zero_grad()
            loss.backward()
            opt.step()
            total += float(loss) * len(sel)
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
    output_ready('fp_learn.py', args.out)
    torch.save({'meta': meta, 'state': model.state_dict()}, args.out)
    with open(os.path.splitext(args.out)[0] + '.json', 'w') as f:
        json.dump(meta, f, indent=1)
    print('fp_learn.py: %s, %d parameters, %d pairs (%d genuine), loss %.4f' % (
        args.form, params, nall, npos, log[-1]))


def load_model(torch, path):
    saved = torch.load(path)
    model = build(torch, saved['meta']['form'])
    model.load_state_dict(saved['state'])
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


def cmd_score(args):
    if (args.model is None) == (not args.plain):
        sys.exit('fp_learn.py score: --model or --plain, one of them')
    if args.plain:
        output_ready('fp_learn.py', args.out)
        with open(args.out, 'w') as o:
            o.write('probe,finger,source,net\n')
            for d in load_pairs(args.pairs):
                idx = np.flatnonzero(d['source'] == 'project')
                for i, v in zip(idx, plain_scores(d, idx)):
                    o.write('%s,%s,project,%.5f\n' % (d['probe'][i], d['finger'][i], v))
        return
    torch = torch_ready(args.threads)
    model, _ = load_model(torch, args.model)
    output_ready('fp_learn.py', args.out)
    with open(args.out, 'w') as o, torch.no_grad():
        o.write('probe,finger,source,net\n')
        for d in load_pairs(args.pairs):
            idx = np.flatnonzero(d['source'] == 'project')
            for k in range(0, len(idx), 256):
                sel = idx[k:k + 256]
                out = model(*(torch.from_numpy(d[n][sel]) for n in ('a', 'b', 'm', 'sa', 'sb'))).numpy()
                for i, v in zip(sel, out):
                    o.write('%s,%s,project,%.5f\n' % (d['probe'][i], d['finger'][i], v))


# ---- report ----

def read_scores(path):
    with open(path, newline='') as f:
        return {(r['probe'], r['finger']): float(r['net']) for r in csv.DictReader(f)}


def attempt_rows(attempts_path, corpus_path, names_files):
    """The attempts a scores file holds (the probes'), with the project's
    score and each network's (a name pooled over its files)."""
    with open(attempts_path, newline='') as f:
        attempts = {(a['probe'], a['finger']): a for a in csv.DictReader(f)}
    sets = {}
    if corpus_path:
        with open(corpus_path, newline='') as f:
            sets = {r['finger']: r['set'] for r in csv.DictReader(f)}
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
             'project': float(a['score']) if a['score'] else 0.0, 'finger': a['finger'], 'set': sets.get(a['finger'])}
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


def fused_rule(rows, name):
    norm = impostor_norms(rows, ['project', name])
    return lambda r: sum((r[k] - norm[k][0]) / norm[k][1] for k in ('project', name)), norm


def cmd_report(args):
    names_files = parse_named(args.scores)
    attempts, sets, nets = attempt_rows(args.attempts, args.corpus, names_files)
    # The attempts fp_ridge_check made (--ridge): the probes against the
    # fingers of their set; the scores cover those it placed a template for.
    keys = set()
    try:
        for p in args.ridge:
            keys |= set(pc.read_ridge(p))
    except (OSError, ValueError) as e:
        sys.exit('fp_learn.py: %s' % e)
    # A finger that did not enrol has no attempts in fp_eval's file.
    rows = build_rows(attempts, sets, nets, sorted(k for k in keys if k in attempts))
    if not rows:
        sys.exit('fp_learn.py: no attempt of %s is in %s' % (', '.join(args.ridge), args.attempts))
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
            norm = impostor_norms(rows, ['project', 'single', n])
            f = lambda r, n=n, norm=norm: sum((r[k] - norm[k][0]) / norm[k][1] for k in ('project', 'single', n))
            print('| project + single + %s | %s |' % (n, ' / '.join(pc.frr_cells(rows, f))))
    if args.corpus:
        fits = [['project', n] for n in nets] + [['project', 'single', n] for n in nets if n != 'single' and
                                                 'single' in nets]
        for cols in fits:
            held = cross_validated(rows, cols)
            print('| logistic: %s, scored 0 (cross-validated) | %s |' % (
                ', '.join(cols), ' / '.join(pc.frr_cells([r for r in rows if id(r) in held], lambda r: held[id(r)]))))
    generated_header = False
    for item in args.generated or []:
        name, gen_attempts, gen_scores = (item.split('=', 2) + ['', ''])[:3]
        if name not in nets or not gen_scores:
            sys.exit('fp_learn.py: --generated %s: not NAME=ATTEMPTS=SCORES with a NAME of --scores' % item)
        try:
            with open(gen_attempts, newline='') as f:
                gattempts = {(a['probe'], a['finger']): a for a in csv.DictReader(f)}
            gnet = read_scores(gen_scores)
        except (OSError, KeyError, ValueError) as e:
            sys.exit('fp_learn.py: --generated %s: %s' % (item, e))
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


def parse_named(items):
    """NAME=FILE[@SET] items grouped by name in order: [(name, [(file, set or None)])]."""
    out = []
    for s in items:
        if '=' not in s:
            sys.exit('fp_learn.py: --scores %s: not NAME=FILE' % s)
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

def cmd_board(args):
    if os.path.exists(os.path.join(args.out, 'corpus-board.csv')):
        return
    subprocess.run([args.corpus_tool, '--chip', args.chip, '--fingers', str(args.fingers), '--impressions',
                    str(args.impressions), '--seed', str(args.seed), '--first-finger', '1', '--jobs', str(args.jobs),
                    '--out', args.out, '--force'], check=True, stdout=subprocess.DEVNULL)
    src = os.path.join(args.out, 'corpus.csv')
    with open(src, newline='') as f:
        rows = list(csv.DictReader(f))
    enrol = args.impressions * 2 // 3
    # fp_ridge_check meets a probe with the fingers of its thousand (a cut's
    # sets): finger f becomes 1000 s + k, ten fingers a set.
    number = lambda f: 1000 * ((int(f) - 1) // 10 + 1) + (int(f) - 1) % 10 + 1
    with open(os.path.join(args.out, 'corpus-cut.csv'), 'w') as o:
        o.write('finger,impression,set,print,role,x_um,y_um,rotation_mdeg\n')
        for r in rows:
            os.replace(os.path.join(args.out, '%s_%s.pgm' % (r['finger'], r['impression'])),
                       os.path.join(args.out, '%d_%s.pgm' % (number(r['finger']), r['impression'])))
            o.write('%d,%s,%d,board,%s,%s,%s,%s\n' % (
                number(r['finger']), r['impression'], (int(r['finger']) - 1) // 10 + 1,
                'enrol' if int(r['impression']) <= enrol else 'probe', r['x_um'], r['y_um'], r['rotation_mdeg']))
    os.replace(src, os.path.join(args.out, 'corpus-board.csv'))
    os.replace(os.path.join(args.out, 'corpus-cut.csv'), src)


# ---- run ----

def cmd_run(args):
    w, t = args.work, args.tools
    os.makedirs(w, exist_ok=True)
    me = os.path.abspath(__file__)
    py = sys.executable

    def step(out, cmd, log=None):
        if os.path.exists(out):
            return
        sys.stderr.write('fp_learn.py run: %s\n' % ' '.join(cmd))
        with open(log or os.devnull, 'w') as lg:
            subprocess.run(cmd, check=True, stdout=lg, stderr=subprocess.STDOUT)

    for chip in CHIPS:
        for kind, sets in (('real', REAL_SETS), ('syn', GENERATED_SETS)):
            images = os.path.join(w, '%s-%s' % (kind, chip))
            cmd = [os.path.join(t, 'corpus', 'fp_cut_prints'), '--chip', chip, '--seed', str(CUT_SEED), '--out',
                   images, '--force', '--jobs', str(args.jobs)]
            dpi = None
            for name, d in sets:
                if d != dpi:
                    cmd += ['--dpi', str(d)]
                    dpi = d
                cmd += ['--prints', os.path.join(args.prints, name)]
            step(os.path.join(images, 'corpus.csv'), cmd)
            ev = os.path.join(w, 'eval-%s-%s' % (kind, chip))
            step(os.path.join(ev, 'attempts.csv'),
                 [os.path.join(t, 'eval', 'fp_eval'), '--chip', chip, '--images', images, '--enrol', str(ENROL),
                  '--out', ev, '--impostors-from-enrolment', '--jobs', str(args.jobs)], ev + '.log')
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
            out = os.path.join(w, 'scores-single-%s-%s.csv' % (kind, chip))
            if not os.path.exists(out):
                ridge_rows = pc.read_ridge(os.path.join(w, 'ridge-%s-%s.csv' % (kind, chip)))
                with open(out, 'w') as o:
                    o.write('probe,finger,source,net\n')
                    for (probe, finger), r in sorted(ridge_rows.items()):
                        o.write('%s,%s,project,%s\n' % (probe, finger, r['single']))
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
            subprocess.run(cmd, check=True, stdout=rep)
    print('fp_learn.py: %s' % os.path.join(w, 'report.md'))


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
        procs.append(subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    if any(p.wait() != 0 for p in procs):
        sys.exit('fp_learn.py: fp_ridge_check failed on %s' % images)
    with open(out + '.tmp', 'w') as o:
        for s in range(args.jobs):
            with open('%s.%d' % (out, s)) as f:
                lines = f.readlines()
            o.writelines(lines if s == 0 else lines[1:])
            os.remove('%s.%d' % (out, s))
    os.replace(out + '.tmp', out)


def main():
    ap = Parser(prog='fp_learn.py', description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest='command', required=True, parser_class=Parser)
    pa = sub.add_parser('pairs')
    pa.add_argument('--images', required=True)
    pa.add_argument('--ridge', required=True)
    pa.add_argument('--out', required=True)
    pa.add_argument('--kind', choices=('real', 'syn', 'board'), required=True)
    pa.add_argument('--truth', action='store_true')
    pa.add_argument('--jobs', type=int, default=3)
    tr = sub.add_parser('train')
    tr.add_argument('--form', choices=('desc', 'verifier'), required=True)
    tr.add_argument('--pairs', nargs='+', required=True)
    tr.add_argument('--out', required=True)
    tr.add_argument('--hold-out')
    tr.add_argument('--no-real', action='store_true')
    tr.add_argument('--truth-pairs', action='store_true', help="train on the board's pairs at the model's pose too")
    tr.add_argument('--epochs', type=int, default=EPOCHS)
    tr.add_argument('--seed', type=int, default=67)
    tr.add_argument('--lr', type=float, default=3e-3)
    tr.add_argument('--threads', type=int, default=3)
    sc = sub.add_parser('score')
    sc.add_argument('--model')
    sc.add_argument('--plain', action='store_true', help='the untrained reference: the planes\' correlation')
    sc.add_argument('--pairs', nargs='+', required=True)
    sc.add_argument('--out', required=True)
    sc.add_argument('--threads', type=int, default=3)
    rp = sub.add_parser('report')
    rp.add_argument('--attempts', required=True)
    rp.add_argument('--corpus')
    rp.add_argument('--ridge', action='append', required=True)
    rp.add_argument('--scores', action='append', required=True)
    rp.add_argument('--generated', action='append')
    bo = sub.add_parser('board')
    bo.add_argument('--corpus-tool', required=True)
    bo.add_argument('--chip', required=True)
    bo.add_argument('--fingers', type=int, default=BOARD[0])
    bo.add_argument('--impressions', type=int, default=BOARD[1])
    bo.add_argument('--seed', type=int, default=BOARD[2])
    bo.add_argument('--jobs', type=int, default=3)
    bo.add_argument('--out', required=True)
    ru = sub.add_parser('run')
    ru.add_argument('--work', required=True)
    ru.add_argument('--tools', required=True)
    ru.add_argument('--prints', required=True)
    ru.add_argument('--jobs', type=int, default=3)
    ru.add_argument('--threads', type=int, default=1)
    ru.add_argument('--epochs', type=int, default=EPOCHS)
    ru.add_argument('--data-only', action='store_true', help='stop before the trainings')
    args = ap.parse_args()
    for name in ('jobs', 'threads'):
        v = getattr(args, name, None)
        if v is not None and not 1 <= v <= 64:
            ap.error('--%s %d is not allowed: a whole number from 1 to 64' % (name, v))
    {'pairs': cmd_pairs, 'train': cmd_train, 'score': cmd_score, 'report': cmd_report, 'board': cmd_board,
     'run': cmd_run}[args.command](args)


if __name__ == '__main__':
    main()

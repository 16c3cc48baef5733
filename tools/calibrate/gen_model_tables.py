#!/usr/bin/python3
"""Trains the verifier models and threshold tables and writes the library's
table source.

  cmake --build --preset default --target gen_model_tables

runs the whole training from the corpus seed:

  gen_model_tables.py --corpus-tool build/default/tools/corpus/fp_corpus
                      --calibrate-tool build/default/tools/calibrate/fp_calibrate
                      --work build/default/model-training
                      --data tools/calibrate/data
                      --tables algo/families/qmx_model_tables.inc

1. fp_corpus makes the training corpus of every trained configuration
   (CONFIGS below: chip, variant, fingers, impressions; training fingers are
   numbered from 1, so validation corpora from 100001 on are disjoint).
2. fp_calibrate features extracts and compares its pairs and writes the
   list's feature file; the file is kept, xz-compressed, in --data.
3. For the shipped configurations (CANDIDATES below), fp_corpus makes a
   corpus of more touches per finger and fp_calibrate candidates enrols its
   fingers as the trusted application does and scores touches of other
   fingers against them with the model the feature file gives; the score
   file is kept, xz-compressed, in --data.
4. fp_calibrate fit fits every set that the feature files serve and writes
   the table source, the thresholds of the sets with candidate scores from
   those.

  cmake --build --preset default --target fit_model_tables

runs step 4 alone on the checked-in feature and candidate score files
(--from-data); the tables-current test does the same and compares.

Every fit reads the tail ratios of the shipped lists from --data
(real-tail-ratios.txt, when there); with --real PRINTS --cutter CUT
--eval-tool fp_eval, real_folds.py learns them again on real prints with the
library as built, just before the fit (tools/calibrate/README.md); with
--board-chips 0x0422 --eval-tool fp_eval (and --corpus-tool) it then learns
that chip's board map on the board's own fingers (real_folds.py --board).
--candidates-only scores the candidates again with the library as built and
the checked-in feature files, then fits (a step towards the fixed point). Same
sources, same bytes. A candidate score file made with another model than the
feature files give is refused by the fit.
"""
import lzma
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'common'))
from fp_tool_args import BOARD_CHIPS, InputError, Progress, ToolParser, chip_set, run, whole  # noqa: E402

SEED = 2024
PROGRESS = Progress('gen_model_tables.py')
# chip, variant (None: the configuration's own), fingers, impressions.
# The shipped configurations first; then variants of the same sensors that
# train the other lists the wrapper can select (a smaller corpus each).
CONFIGS = [
    ('0x0415', None, 300, 12),  # 88 x 112, vynsq_xs_speed: list vyn_6 (sets tarro_6_qor, tarro_6_vyn)
    ('0x0423', None, 300, 12),  # 64 x 150, tarro_rectangular_s: list tarro_9
    ('0x0422', None, 300, 12),  # 56 x 64, tarro_square_xxs: list tarro_7
    ('0x0415', 'tarro_square_xs', 120, 10),  # list tarro_6 (set tarro_6_tarro)
    ('0x0415', 'tarro_square_xs_vesmor', 120, 10),  # list tarro_vesmor
    ('0x0423', 'vyn_rectangular_s', 120, 10),  # list vyn_9
]

# Impostor candidates of the shipped configurations: chip, fingers,
# impressions, touches offered to each enrolment, touches it requires (the
# templates the rows up to 16 need), probes of each other finger that meet
# each enrolled finger (every touch after the offered ones is a probe). 88 x 112
# touches are more often refused as near-duplicates, so more are offered.
# The fingers are not those whose pairs fit the models (CANDIDATE_FIRST on),
# so that the thresholds are set on impostors the models have not seen, as
# in use.
CANDIDATE_FIRST = 301
CANDIDATES = [
    ('0x0415', 240, 32, 24, 16, 1),
    ('0x0423', 240, 28, 20, 16, 1),
    ('0x0422', 240, 28, 20, 16, 1),
]
# Chips whose deepest set's own rows stay on the union bound of the pair
# tail: their candidates are enrolled and scored only with part 'R' (where
# they are fused), never for the set's own tables. 0x0422 (56 x 64): its
# candidates' tail (shape 0.11, the top scores at 22,500) puts level 27 out of
# reach of any score for fingers of four templates or more, so that its
# configuration (level 27) could authenticate no enrolled finger. Setting the
# model's score range on the candidates makes every cell decidable but
# changes no order: level 27 then lies above every genuine score on this
# sensor.
UNION_BOUND = ['0x0422']
# Chips whose deepest set is fused with the dense ridge correlation (part
# 'R'): their candidates are enrolled and scored a second time with the part
# (fp_calibrate candidates --ridge on), every template's correlation kept,
# and the fused tables are set on those. The first scoring keeps the part off
# whatever the configuration says, so that the stage's own tables (which
# fingers stored without the part decide with) stay what they were.
# 0x0423's fused candidates take the correlation after their first four
# templates and accept as soon as the fused score passes (the
# configuration's qmx.fusion.evidence_after, which the fit follows), so that
# AUTHENTICATE at full capacity stays within its budget on 64 x 150
# (docs/log/2026-12-14-accuracy-record.md, "64 x 150 decides on the fusion
# after four templates"). 0x0422's deepest set is fused too, its own rows
# staying on the union bound (UNION_BOUND above): its fused rows are set on
# these candidates, which take the correlation as 88 x 112's do (the best of
# the three templates of highest score, after the whole finger).
RIDGE_CANDIDATES = ['0x0415', '0x0423', '0x0422']


def data_name(chip, variant):
    return 'features-%s%s.bin.xz' % (chip, '-' + variant if variant else '')


def candidates_name(chip):
    return 'candidates-%s.bin.xz' % chip


def ridge_candidates_name(chip):
    return 'ridge-candidates-%s.bin.xz' % chip


def unpack(data, work, ridge_chips):
    os.makedirs(work, exist_ok=True)
    paths, candidates = [], []
    names = [(data_name(chip, variant), paths) for chip, variant, _, _ in CONFIGS]
    names += [(candidates_name(c[0]), candidates) for c in CANDIDATES if c[0] not in UNION_BOUND]
    names += [(ridge_candidates_name(c), candidates) for c in ridge_chips]
    for name, into in names:
        src = os.path.join(data, name)
        if not os.path.exists(src):
            continue
        dst = os.path.join(work, name[:-3])
        with lzma.open(src) as f, open(dst, 'wb') as out:
            shutil.copyfileobj(f, out)
        into.append(dst)
    return paths, candidates


def keep(path, data, name):
    with open(path, 'rb') as f, lzma.open(os.path.join(data, name), 'wb', preset=9) as out:
        shutil.copyfileobj(f, out)


RATIOS = 'real-tail-ratios.txt'


def fit(tool, paths, candidates, tables, ratios):
    cmd = [tool, 'fit', '--out', tables]
    if os.path.exists(ratios):
        cmd += ['--tail-ratios', ratios]
    else:
        # Only a training from nothing has no ratios yet; the fit then
        # states the board's own rates, and says so.
        PROGRESS('%s: no tail ratios: the tables state the board\'s own impostor rates' % ratios)
    for p in paths:
        cmd += ['--features', p]
    for p in candidates:
        cmd += ['--candidates', p]
    subprocess.run(cmd, check=True)


# The board the models and tables are trained on: fingers with clean skin,
# touches placed anywhere over the fingertip. The board's natural skin and
# users' placements look more like real touches, but its impostors are
# further from real ones: trained on it, real impostors exceeded the tables'
# rates 111 times at level 7, growing as (rate)^-0.35 below it (the clean
# board's: 9.5 times, (rate)^-0.19), and the honest thresholds rejected 90 %
# of the real genuine attempts at level 14 on 88 x 112 against 48 % (both
# measured before the block maps carried ridge frequencies;
# tools/calibrate/README.md, "Which board trains").
BOARD = ['--skin', 'clean', '--placement', 'anywhere']
# 64 x 150 touches are all rendered, none through the capture path: a capture
# is taken by a freshly powered chip, so the chip's fixed pattern is not yet
# flattened by the mark map it learns in use, and its bright dead pixels in
# the uncovered part of partial touches make keypoints that align at zero
# shift between any two fingers (the 20 highest impostor candidates all had
# such a probe, against 9 % of all probes; nothing like it on 88 x 112).
# Other chips take fp_corpus's share (a quarter) through the capture path.
CAPTURE_SHARE = {'0x0423': 0}


def make_corpus(tool, chip, fingers, impressions, first, jobs, images):
    shutil.rmtree(images, ignore_errors=True)
    PROGRESS('corpus %s: %d fingers x %d impressions from finger %d' % (chip, fingers, impressions, first))
    subprocess.run([tool, '--chip', chip, '--fingers', str(fingers), '--impressions', str(impressions), '--seed',
                    str(SEED), '--first-finger', str(first), '--jobs', str(jobs), '--out', images] + BOARD +
                   (['--capture-share', str(CAPTURE_SHARE[chip])] if chip in CAPTURE_SHARE else []), check=True)


def learn_ratios(args, ratios):
    """real_folds.py on the real prints with the library as built: rewrites
    the ratios file."""
    if not args.eval_tool or not args.cutter:
        sys.exit('gen_model_tables: --real needs --eval-tool and --cutter')
    subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'real_folds.py'),
                    '--prints', args.real, '--eval-tool', args.eval_tool, '--cutter', args.cutter, '--work',
                    os.path.join(args.work, 'real'), '--ratios', ratios, '--update', '--jobs', str(args.jobs)],
                   check=True)


def learn_board_maps(args, ratios):
    """real_folds.py --board --board-only with the library as built: the
    board maps of the chips named, the real maps kept."""
    if not args.eval_tool or not args.corpus_tool:
        sys.exit('gen_model_tables: --board-chips needs --eval-tool and --corpus-tool')
    subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'real_folds.py'),
                    '--eval-tool', args.eval_tool, '--corpus-tool', args.corpus_tool, '--board', '--board-only',
                    '--chips', ','.join(args.board_chips), '--work', os.path.join(args.work, 'board'), '--ratios',
                    ratios, '--update', '--jobs', str(args.jobs)], check=True)


def score_candidates(args, work_features, ridge_only=False):
    """Every chip's candidates (ridge_only: only the fused ones, the others
    as checked in; with --chips only those chips', the others as checked
    in)."""
    candidates = []
    for chip, fingers, impressions, enrol, templates, probes in CANDIDATES:
        images = os.path.join(args.work, 'candidates-%s-%dx%d' % (chip, fingers, impressions))
        runs = [] if chip in UNION_BOUND else [('off', candidates_name(chip))]
        if chip in args.ridge_chips:
            runs.append(('on', ridge_candidates_name(chip)))
        for ridge, name in runs:
            scores = os.path.join(args.work, name[:-3])
            if (ridge_only and ridge == 'off') or (args.chips and chip not in args.chips):
                if os.path.exists(scores):
                    candidates.append(scores)  # unpacked from --data
                continue
            if not os.path.isdir(images) or not (args.candidates_only or ridge_only):
                make_corpus(args.corpus_tool, chip, fingers, impressions, CANDIDATE_FIRST, args.jobs, images)
            PROGRESS('candidates %s, part R %s' % (chip, ridge))
            subprocess.run([args.calibrate_tool, 'candidates', '--chip', chip, '--images', images, '--features',
                            os.path.join(work_features, data_name(chip, None)[:-3]), '--out', scores, '--enrol',
                            str(enrol), '--templates', str(templates), '--probes', str(probes), '--ridge', ridge,
                            '--jobs', str(args.jobs)], check=True)
            keep(scores, args.data, name)
            candidates.append(scores)
    return candidates


OUTPUTS = [
    ('--tables FILE', 'the model tables (C++ source, fp_calibrate fit\'s output: algo/families/qmx_model_tables.inc)'),
    ('--data DIR', 'the feature and candidate files (features-CHIP[-VARIANT].bin.xz, candidates-CHIP.bin.xz) and '
                   'the tail ratios\n(real-tail-ratios.txt, with --real or --board-chips)'),
    ('--work DIR', 'the corpora, features and candidates as fp_calibrate writes them'),
]
TRAINED = sorted({c for c, _, _, _ in CONFIGS} | set(RIDGE_CANDIDATES))


def main():
    ap = ToolParser('gen_model_tables.py', __doc__, outputs=OUTPUTS)
    known = [c for c in BOARD_CHIPS if '0x%04x' % c[0] in TRAINED]
    ap.option('--corpus-tool', help='fp_corpus (needed but for --from-data)')
    ap.option('--calibrate-tool', required=True, help='fp_calibrate')
    ap.option('--work', required=True, help='the work folder (made with its parents)')
    ap.option('--data', required=True, help='the folder of the checked-in feature files and tail ratios')
    ap.option('--tables', required=True, help='the model tables file to write')
    ap.flag('--from-data', help='fit the checked-in feature files only')
    ap.flag('--candidates-only',
            help='score the candidates again with the library as built (the checked-in feature files), '
                 'then fit: one step towards the fixed point')
    ap.flag('--ridge-candidates-only',
            help='score only the fused sets\' candidates again (enrolled with part R) with the library as '
                 'built, then fit: a step towards the fused tables\' fixed point')
    ap.option('--ridge-chips', kind=chip_set(known), default=[],
              help='chips whose candidates are also enrolled and scored with part R beyond those whose '
                   'fusion ships: their fused tables are fitted too, for measurement')
    ap.option('--chips', kind=chip_set(known),
              help='with --candidates-only or --ridge-candidates-only: score only these chips\' candidates '
                   '(e.g. 0x0423), the others\' as checked in')
    ap.option('--jobs', kind=whole(1, 256), default=os.cpu_count() or 1,
              help='processes of the tools it runs (default: one per processor)')
    ap.option('--real', help='folder of real print sets: learn the tail ratios on them (real_folds.py) '
                             'before the fit')
    ap.option('--eval-tool', help='fp_eval, for --real and --board-chips')
    ap.option('--cutter', help='the touch cutter, for --real (real_folds.py)')
    ap.option('--board-chips', kind=chip_set(known), default=[],
              help="chips whose fused lists take a board map too (real_folds.py --board, learned on the "
                   "board's own fingers with the library as built, after --real's maps): 0x0422 for the "
                   "checked-in tables")
    ap.refuse_together('--from-data', '--candidates-only', '--from-data fits the checked-in candidates as they are')
    ap.refuse_together('--from-data', '--ridge-candidates-only',
                       '--from-data fits the checked-in candidates as they are')
    ap.refuse_together('--candidates-only', '--ridge-candidates-only', 'the second scores a part of the first')
    args = ap.parse()
    if args.chips and not (args.candidates_only or args.ridge_candidates_only):
        ap.error('--chips goes with --candidates-only or --ridge-candidates-only')
    if args.real and not (args.eval_tool and args.cutter):
        ap.error('--real needs --eval-tool and --cutter')
    if args.board_chips and not args.eval_tool:
        ap.error('--board-chips needs --eval-tool')
    args.ridge_chips = RIDGE_CANDIDATES + [c for c in args.ridge_chips if c not in RIDGE_CANDIDATES]
    ratios = os.path.join(args.data, RATIOS)
    if args.from_data or args.candidates_only or args.ridge_candidates_only:
        if not os.path.exists(ratios) and not args.real:
            raise InputError('%s: missing: the checked-in tables are fitted with it' % ratios)
        paths, candidates = unpack(args.data, args.work, args.ridge_chips)
        if args.candidates_only or args.ridge_candidates_only:
            if not args.corpus_tool:
                ap.error('--corpus-tool is needed for the candidates')
            candidates = score_candidates(args, args.work, ridge_only=args.ridge_candidates_only)
        if args.real:
            learn_ratios(args, ratios)
        if args.board_chips:
            learn_board_maps(args, ratios)
        fit(args.calibrate_tool, paths, candidates, args.tables, ratios)
        return 0
    if not args.corpus_tool:
        ap.error('--corpus-tool is needed for the full training')
    os.makedirs(args.work, exist_ok=True)
    os.makedirs(args.data, exist_ok=True)
    paths = []
    made = set()
    for chip, variant, fingers, impressions in CONFIGS:
        name = chip + ('-' + variant if variant else '')
        # One corpus per chip and size of corpus, shared by its variants.
        images = os.path.join(args.work, 'corpus-%s-%dx%d' % (chip, fingers, impressions))
        if images not in made:
            make_corpus(args.corpus_tool, chip, fingers, impressions, 1, args.jobs, images)
            made.add(images)
        PROGRESS('features %s' % name)
        features = os.path.join(args.work, data_name(chip, variant)[:-3])
        cmd = [args.calibrate_tool, 'features', '--chip', chip, '--images', images, '--out', features,
               '--jobs', str(args.jobs)]
        if variant:
            cmd += ['--variant', variant]
        subprocess.run(cmd, check=True)
        keep(features, args.data, data_name(chip, variant))
        paths.append(features)
    candidates = score_candidates(args, args.work)
    if args.real:
        learn_ratios(args, ratios)
    if args.board_chips:
        learn_board_maps(args, ratios)
    fit(args.calibrate_tool, paths, candidates, args.tables, ratios)
    return 0


if __name__ == '__main__':
    sys.exit(run('gen_model_tables.py', main))

#!/usr/bin/env python3
"""Trains the verifier models and threshold tables and writes the library's
table source.

  cmake --build --preset default --target gen_model_tables

runs the whole training from the corpus seed:

  gen_model_tables.py --corpus-tool build/default/tools/corpus/fp_corpus
                      --calibrate-tool build/default/tools/calibrate/fp_calibrate
                      --work build/default/model-training
                      --data tools/calibrate/data
                      --tables algo/core/qmx_model_tables.inc

1. fp_corpus makes the training corpus of every trained configuration
   (CONFIGS below: chip, variant, fingers, impressions; training fingers are
   numbered from 1, so validation corpora from 100001 on are disjoint).
2. fp_calibrate features extracts and compares its pairs and writes the
   list's feature file; the file is kept, xz-compressed, in --data.
3. fp_calibrate fit fits every set that the feature files serve and writes
   the table source.

  cmake --build --preset default --target fit_model_tables

runs step 3 alone on the checked-in feature files (--from-data); the
tables-current test does the same and compares. Same sources, same bytes.
"""
import argparse
import lzma
import os
import shutil
import subprocess
import sys

SEED = 2024
# chip, variant (None: the configuration's own), fingers, impressions.
# The shipped configurations first; then variants of the same sensors that
# train the other lists the wrapper can select (a smaller corpus each).
CONFIGS = [
    ('0x0415', None, 300, 12),  # 112 x 88, vynsq_xs_speed: list vyn_6 (sets tarro_6_qor, tarro_6_vyn)
    ('0x0423', None, 300, 12),  # 150 x 64, tarro_rectangular_s: list tarro_9
    ('0x0422', None, 300, 12),  # 64 x 56, tarro_square_xxs: list tarro_7
    ('0x0415', 'tarro_square_xs', 120, 10),  # list tarro_6 (set tarro_6_tarro)
    ('0x0415', 'tarro_square_xs_vesmor', 120, 10),  # list tarro_vesmor
    ('0x0423', 'vyn_rectangular_s', 120, 10),  # list vyn_9
]


def data_name(chip, variant):
    return 'features-%s%s.bin.xz' % (chip, '-' + variant if variant else '')


def unpack(data, work):
    os.makedirs(work, exist_ok=True)
    paths = []
    for chip, variant, _, _ in CONFIGS:
        src = os.path.join(data, data_name(chip, variant))
        if not os.path.exists(src):
            continue
        dst = os.path.join(work, data_name(chip, variant)[:-3])
        with lzma.open(src) as f, open(dst, 'wb') as out:
            shutil.copyfileobj(f, out)
        paths.append(dst)
    return paths


def fit(tool, paths, tables):
    cmd = [tool, 'fit', '--out', tables]
    for p in paths:
        cmd += ['--features', p]
    subprocess.run(cmd, check=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--corpus-tool')
    ap.add_argument('--calibrate-tool', required=True)
    ap.add_argument('--work', required=True)
    ap.add_argument('--data', required=True)
    ap.add_argument('--tables', required=True)
    ap.add_argument('--from-data', action='store_true', help='fit the checked-in feature files only')
    ap.add_argument('--jobs', type=int, default=os.cpu_count())
    args = ap.parse_args()
    if args.from_data:
        fit(args.calibrate_tool, unpack(args.data, args.work), args.tables)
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
            shutil.rmtree(images, ignore_errors=True)
            print('corpus %s: %d fingers x %d impressions' % (chip, fingers, impressions), flush=True)
            subprocess.run([args.corpus_tool, '--chip', chip, '--fingers', str(fingers), '--impressions',
                            str(impressions), '--seed', str(SEED), '--first-finger', '1', '--jobs',
                            str(args.jobs), '--out', images], check=True)
            made.add(images)
        print('features %s' % name, flush=True)
        features = os.path.join(args.work, data_name(chip, variant)[:-3])
        cmd = [args.calibrate_tool, 'features', '--chip', chip, '--images', images, '--out', features,
               '--jobs', str(args.jobs)]
        if variant:
            cmd += ['--variant', variant]
        subprocess.run(cmd, check=True)
        with open(features, 'rb') as f, lzma.open(os.path.join(args.data, data_name(chip, variant)), 'wb',
                                                  preset=9) as out:
            shutil.copyfileobj(f, out)
        paths.append(features)
    fit(args.calibrate_tool, paths, args.tables)
    return 0


if __name__ == '__main__':
    sys.exit(main())

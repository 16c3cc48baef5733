#!/usr/bin/python3
"""Trains the finger/false-trigger classifier and writes its model and tables.

  cmake --build --preset default --target gen_svm_model

which runs

  gen_svm_model.py --corpus-tool build/default/tools/classify/fp_svm_corpus
                   --work build/default/svm-training
                   --model algo/spoof/svm_model.txt
                   --tables algo/spoof/svm_model_tables.cpp

1. fp_svm_corpus captures the corpus (fingers and false triggers of the
   virtual board through the real capture path, for every trained sensor)
   and computes each frame's ten features.
2. The training split's frames whose features are all defined are scaled by
   the classifier's fixed table, v' = 2 (v - min) / (max - min) - 1, and
   written as libsvm problem lines, all ten values each (the compiled model
   keeps 11 nodes per vector), a finger first (so the labels are {1, -1}).
   Frames without a ridge pixel or without foreground are not trained on:
   the classifier calls them false triggers without the model.
3. svm-train -s 0 -t 2 -g 1 -c 5 (C-SVC, RBF kernel, gamma 1, C = 5) makes
   the model file; the compiled tables are generated from it.
4. The held-out split (seeds disjoint from the training's) is classified as
   svm_image_predict does (libsvm's prediction through python3-libsvm, the
   undefined frames -1) and the accuracy per sensor and kind is printed,
   with the range of every feature over the corpus and the smallest
   |decision value| of each split: how far the corpus's frames lie from the
   boundary, against the last-bit differences of another processor's libsvm.

Everything is seeded: the same sources give the same model and tables, byte
for byte. --tables-only MODEL rewrites the tables from a model file alone
(the tables-current test runs it).
"""
import collections
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import svm_tables  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'common'))
from fp_tool_args import InputError, ToolParser, make_folder, percent, ready_file, run, whole  # noqa: E402

FEATURE_MIN = [0.0, 0.0, 1.060184, 0.004364, 3.282051, 0.073716, 1.061362, 0.004366, 2.398408, 0.071795]
FEATURE_MAX = [7.0, 47.0, 2.377359, 0.414135, 80.470034, 0.740619, 2.380128, 0.406795, 85.932729, 0.744041]
FEATURE_NAMES = ['skeleton ratio', 'branch points', 'h entropy', 'h energy', 'h contrast', 'h homogeneity',
                 'v entropy', 'v energy', 'v contrast', 'v homogeneity']
KINDS = ['finger', 'sliver', 'blank', 'latent', 'water', 'noise', 'stripes']
MODEL_NAME = 'algo/spoof/svm_model.txt'


def scaled(features):
    return [2.0 * (v - lo) / (hi - lo) - 1.0 for v, lo, hi in zip(features, FEATURE_MIN, FEATURE_MAX)]


def read_corpus(path):
    rows = []
    for line in open(path):
        if line.startswith('#'):
            continue
        f = line.strip().split(',')
        rows.append({'chip': f[0], 'kind': f[1], 'seed': int(f[2]), 'touch': int(f[3]), 'split': f[4],
                     'contact': float(f[5]), 'capture': int(f[6]), 'judgeable': f[7] == '1',
                     'features': [float(v) for v in f[8:18]]})
    return rows


def label(row):
    return 1 if row['kind'] == 'finger' else -1


def problem_lines(rows):
    train = [r for r in rows if r['split'] == 'train' and r['judgeable']]
    first = next(i for i, r in enumerate(train) if label(r) == 1)
    train = [train[first]] + train[:first] + train[first + 1:]
    lines = []
    for r in train:
        values = scaled(r['features'])
        lines.append('%d ' % label(r) + ' '.join('%d:%.17g' % (i + 1, v) for i, v in enumerate(values)))
    return lines


def held_out(rows, model_path):
    import svmutil
    model = svmutil.svm_load_model(model_path)
    table = collections.OrderedDict()
    for r in rows:
        if r['split'] != 'test':
            continue
        if r['judgeable']:
            x = [{i + 1: v for i, v in enumerate(scaled(r['features']))}]
            predicted, _, _ = svmutil.svm_predict([0], x, model, '-q')
            p = int(predicted[0])
        else:
            p = -1
        key = (r['chip'], r['kind'])
        n, ok = table.get(key, (0, 0))
        table[key] = (n + 1, ok + (1 if p == label(r) else 0))
    return table


def print_margins(rows, model_path):
    import svmutil
    model = svmutil.svm_load_model(model_path)
    for split in ('train', 'test'):
        frames = [r for r in rows if r['split'] == split and r['judgeable']]
        x = [{i + 1: v for i, v in enumerate(scaled(r['features']))} for r in frames]
        _, _, values = svmutil.svm_predict([0] * len(x), x, model, '-q')
        smallest = min(range(len(frames)), key=lambda k: abs(values[k][0]))
        r = frames[smallest]
        print('smallest |decision value| of the %s split (%d judgeable frames): %.6g (%s %s seed %d)' %
              (split, len(frames), abs(values[smallest][0]), r['chip'], r['kind'], r['seed']))


def print_report(rows, table, model_text):
    header = dict(line.split(' ', 1) for line in model_text.split('SV\n')[0].strip().splitlines())
    print('support vectors: %s (%s per label 1, -1); rho %s' % (header['total_sv'], header['nr_sv'], header['rho']))
    n_train = sum(1 for r in rows if r['split'] == 'train')
    n_used = sum(1 for r in rows if r['split'] == 'train' and r['judgeable'])
    print('training frames: %d (%d with all features defined)' % (n_train, n_used))
    print()
    print('held-out accuracy (frames correct / frames):')
    chips = sorted({c for c, _ in table})
    print('%-8s' % 'kind' + ''.join('%16s' % c for c in chips))
    worst = 1.0
    for kind in KINDS:
        cells = []
        for chip in chips:
            n, ok = table.get((chip, kind), (0, 0))
            if n:
                worst = min(worst, ok / n)
                cells.append('%4d/%-4d %s' % (ok, n, percent(ok / n)))
            else:
                cells.append('%16s' % '-')
        print('%-8s' % kind + ''.join('%16s' % c for c in cells))
    print('lowest per sensor and kind: %s' % percent(worst))
    print()
    print('feature ranges over the corpus (frames with all features defined) and the scaling table:')
    print('%-15s %12s %12s %12s %12s' % ('feature', 'corpus min', 'corpus max', 'table min', 'table max'))
    defined = [r['features'] for r in rows if r['judgeable']]
    for i, name in enumerate(FEATURE_NAMES):
        values = [f[i] for f in defined]
        print('%-15s %12.6g %12.6g %12.6g %12.6g' % (name, min(values), max(values), FEATURE_MIN[i], FEATURE_MAX[i]))
    return worst


OUTPUTS = [
    ('--model FILE', "the trained model (libsvm's svm-train model file)"),
    ('--tables FILE', 'the model as C++ tables (the source the library compiles)'),
    ('--work DIR', 'corpus.csv (fp_svm_corpus: one feature vector a line), train.txt (the libsvm problem) and '
                   'svm_model.txt'),
    ('stdout', 'the held-out report and the margins per sensor and kind (rates in percent)'),
]


def main():
    ap = ToolParser('gen_svm_model.py', __doc__, outputs=OUTPUTS)
    ap.option('--corpus-tool', help='fp_svm_corpus (needed but for --tables-only)')
    ap.option('--work', help='the work folder (made with its parents)')
    ap.option('--model', help='the model file to write')
    ap.option('--tables', help='the tables source to write')
    ap.option('--scale', kind=whole(1, 1000), default=100, help='percentage of the corpus plan (quick runs)')
    ap.option('--tables-only', metavar='MODEL', help='print the tables of a model file and stop')
    for other in ('--corpus-tool', '--work', '--model', '--tables', '--scale'):
        ap.refuse_together('--tables-only', other, '--tables-only only prints the tables of a model file')
    a = ap.parse()
    if a.tables_only:
        try:
            with open(a.tables_only) as f:
                text = f.read()
        except UnicodeDecodeError:
            raise InputError('%s: not an svm-train model file (not text)' % a.tables_only) from None
        except OSError as e:
            raise InputError('%s: cannot be read (%s)' % (a.tables_only, e.strerror or e)) from None
        try:
            sys.stdout.write(svm_tables.tables_source(text, MODEL_NAME))
        except (ValueError, KeyError, IndexError) as e:
            raise InputError('%s: not an svm-train model file (%s)' % (a.tables_only, e)) from None
        return 0
    for option in ('--corpus-tool', '--work', '--model', '--tables'):
        if not getattr(a, option[2:].replace('-', '_')):
            ap.error('%s is needed' % option)
    a.scale = str(a.scale)
    make_folder(a.work)
    ready_file(a.model)
    ready_file(a.tables)
    os.makedirs(a.work, exist_ok=True)
    corpus = os.path.join(a.work, 'corpus.csv')
    subprocess.run([a.corpus_tool, '--out', corpus, '--scale', a.scale], check=True)
    rows = read_corpus(corpus)
    problem = os.path.join(a.work, 'train.txt')
    with open(problem, 'w') as f:
        f.write('\n'.join(problem_lines(rows)) + '\n')
    model = os.path.join(a.work, 'svm_model.txt')
    subprocess.run(['svm-train', '-q', '-s', '0', '-t', '2', '-g', '1', '-c', '5', problem, model], check=True)
    model_text = open(model).read()
    tables = svm_tables.tables_source(model_text, MODEL_NAME)
    shutil.copyfile(model, a.model)
    with open(a.tables, 'w') as f:
        f.write(tables)
    print('wrote %s and %s' % (a.model, a.tables))
    table = held_out(rows, model)
    print_report(rows, table, model_text)
    print()
    print_margins(rows, model)
    return 0


if __name__ == '__main__':
    sys.exit(run('gen_svm_model.py', main))

#!/usr/bin/env python3
"""The commands and generated figures of README.md and docs/*.md (docs/log/
holds dated records and is left out):

  - commands run from the repository's root as written: a file or folder a
    command is told to read (--prints, --images, --compare, --ratios,
    --attempts, --corpus NAME=DIR) is a /tmp/ path, a "$PRINTS" path, or
    exists under the root;
  - each page writes its own /tmp/ paths: no /tmp/ path in two pages (one
    page's example would overwrite the other's, or read the other's corpus);
  - the board's column of the fp_realism tables that tools/doc_figures.py
    writes into docs/board-realism.md is the build's: the page's fp_corpus
    and fp_realism commands run as written (their /tmp/ paths moved into a
    temporary folder), with a small board corpus in place of the real
    touches (no test reads real prints), and every row's title and board
    cell must be the page's. --chips limits that part to some chips (the
    CPU it costs is the board corpus's evaluation).

Usage: check_doc_figures.py ROOT TOOLS_DIR FP_CORPUS FP_REALISM [--chips 0x0422,...]"""
import os
import re
import shlex
import subprocess
import sys
import tempfile

# fp_realism's table: a title of 34 characters, then a cell of 22 after a
# space per corpus.
TITLE, CELL = 34, 23
# Options whose value is a folder or file the command reads.
READS = ('--prints', '--images', '--compare', '--ratios', '--attempts')
TMP = re.compile(r'(?<![\w.])/tmp/[\w.-]+')


def pages(root):
    return [os.path.join(root, 'README.md')] + sorted(
        os.path.join(root, 'docs', n) for n in os.listdir(os.path.join(root, 'docs')) if n.endswith('.md'))


def commands(text):
    """The shell commands of a page's indented code blocks (continuations
    joined) that run a tool of the repository."""
    out, current = [], ''
    for line in text.split('\n'):
        if not line.startswith('    ') and not current:
            continue
        s = line.strip()
        if s.endswith('\\'):
            current += s[:-1] + ' '
            continue
        s = (current + s).strip()
        current = ''
        if s.startswith('build/') or s.startswith('tools/'):
            out.append(s)
    return out


def read_paths(command):
    try:
        words = shlex.split(command.replace('"$PRINTS"', 'PRINTS_FOLDER'))
    except ValueError:
        return
    for k, w in enumerate(words[:-1]):
        value = words[k + 1]
        if w in READS:
            yield value
        elif w == '--corpus' and '=' in value:
            yield value.split('=', 1)[1]


def check_pages(root):
    failures, owner = [], {}
    for page in pages(root):
        name = os.path.relpath(page, root)
        text = open(page).read()
        for path in sorted(set(TMP.findall(text))):
            # A path and the folder of another that lies inside it are one.
            top = path.split('/')[2]
            owner.setdefault(top, set()).add(name)
        for command in commands(text):
            for path in read_paths(command):
                if path.startswith('/tmp/') or path.startswith('PRINTS_FOLDER'):
                    continue
                if not os.path.exists(os.path.join(root, path)):
                    failures.append('%s: %s reads %s, which is not there from the repository\'s root' % (
                        name, command.split()[0], path))
    for top, names in sorted(owner.items()):
        if len(names) > 1:
            failures.append('/tmp/%s is written or read by %s: each page its own paths' % (top, ', '.join(sorted(names))))
    return failures


def with_value(args, option, value):
    args = list(args)
    args[args.index(option) + 1] = value
    return args


def check_realism(root, tools, fp_corpus, fp_realism, chips):
    sys.path.insert(0, tools)
    import doc_figures
    page = os.path.join(root, 'docs', 'board-realism.md')
    failures, checked = [], []
    blocks, _ = doc_figures.blocks_of(page)
    for block in blocks:
        by_tool = {os.path.basename(shlex.split(c)[0]): shlex.split(c)[1:] for c in block.commands}
        if 'fp_realism' not in by_tool or 'fp_corpus' not in by_tool:
            continue
        realism = by_tool['fp_realism']
        chip = realism[realism.index('--chip') + 1]
        if chips and chip not in chips:
            continue
        checked.append(chip)
        corpus_args = by_tool['fp_corpus']
        names = [v.split('=', 1) for k, v in zip(realism, realism[1:]) if k == '--corpus']
        board_out = corpus_args[corpus_args.index('--out') + 1]
        if [n for n, d in names].count('board') != 1 or dict(names)['board'] != board_out:
            failures.append('%s: fp_realism\'s corpus "board" is not the folder fp_corpus writes' % chip)
            continue
        enrol = int(realism[realism.index('--enrol') + 1])
        with tempfile.TemporaryDirectory() as tmp:
            board, other = os.path.join(tmp, 'board'), os.path.join(tmp, 'other')
            subprocess.run([fp_corpus] + with_value(corpus_args, '--out', board), check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # Two fingers of other seeds stand where the real touches were.
            subprocess.run([fp_corpus, '--chip', chip, '--fingers', '2', '--impressions', str(enrol + 1), '--seed',
                            '9', '--first-finger', '900001', '--out', other], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            args = []
            k = 0
            while k < len(realism):
                if realism[k] == '--corpus':
                    name = realism[k + 1].split('=', 1)[0]
                    args += ['--corpus', '%s=%s' % (name, board if name == 'board' else other)]
                    k += 2
                elif realism[k] == '--json':
                    args += ['--json', os.path.join(tmp, 'realism.json')]
                    k += 2
                else:
                    args.append(realism[k])
                    k += 1
            r = subprocess.run([fp_realism] + args + ['--jobs', '2'], capture_output=True, text=True)
        if r.returncode != 0:
            failures.append('%s: fp_realism exit %d: %s' % (chip, r.returncode, r.stderr[-300:]))
            continue
        now = r.stdout.rstrip('\n').split('\n')
        if len(now) != len(block.lines):
            failures.append('%s: fp_realism printed %d lines, the page holds %d' % (chip, len(now), len(block.lines)))
            continue
        for have, want in zip(block.lines, now):
            # The board's column: the title and the first cell of a row.
            if len(want) == TITLE + CELL * len(names):
                have, want = have[:TITLE + CELL], want[:TITLE + CELL]
            if have != want:
                failures.append('%s:\n   page:  %r\n   build: %r' % (chip, have, want))
    missing = [c for c in chips if c not in checked]
    if missing or not checked:
        failures.append('docs/board-realism.md: no generated fp_realism block for %s' % (', '.join(missing) or 'any chip'))
    return failures


def main():
    root, tools, fp_corpus, fp_realism = sys.argv[1:5]
    chips = []
    if '--chips' in sys.argv:
        chips = sys.argv[sys.argv.index('--chips') + 1].split(',')
    failures = check_pages(root) + check_realism(root, tools, fp_corpus, fp_realism, chips)
    for f in failures:
        print('FAIL:', f)
    print('the pages\' commands and generated figures are the build\'s' if not failures else
          'run tools/doc_figures.py --write (with --prints for the real columns) and fix the commands named')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())

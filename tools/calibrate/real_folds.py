#!/usr/bin/python3
"""Learns how much more often real impostors pass than the trained tables
say (the tail ratio of each shipped list), cross-validated over the real
sets, and reports the decision figures on real fingers.

  real_folds.py --prints DIR --eval-tool fp_eval --cutter fp_cut_prints
                --work W --ratios tools/calibrate/data/real-tail-ratios.txt
                [--update] [--reuse] [--chips 0x0415,...] [--list CHIP=LIST] [--jobs J]
                [--board [--board-only] --corpus-tool fp_corpus]

DIR holds the real print sets (folders of <finger>_<impression>.pgm, 10
fingers x 8 impressions each; REAL_SETS below names the four used and their
dpi). fp_cut_prints cuts touches of each chip's size from them (seed
CUT_SEED, its defaults: 16 enrolment touches per finger from impressions 1-4
over the pad, one probe from each of impressions 5-8; finger n * 1000 + its
number for the n-th set). For every shipped chip (CHIPS below) the script
cuts the touches, runs fp_eval on them with the library as built (16 touches
offered to each enrolment; every touch, the enrolment's too, an impostor
probe against every other enrolled finger, so that 40 fingers give some
25,000 impostor attempts) and reads every attempt's normalised score N (the
level scale: a score N passes the levels whose scale value is below N, and N
stands for the impostor rate 2^(-N / 2048) the built tables state).

The ratio. The map is learned on the impostor attempts among the fingers of
one set (a probe against another finger of its own set): those are the
attempts the held-out figures judge, and a phone meets (one sensor, one
capture); attempts across sets pass 2 to 2.5 times less often at the same
level and would bias the map lenient. For a level L of rate F on n such
attempts with F n >= 10 (ten false accepts or more expected) and F at most
SCORING_SHARE_FACTOR times the share of them that score at all (a level near
that share counts what the stages before the fused decision let through, not
the score's tail, and gives no point), let N* be the
score that F n - sqrt(F n) of the attempts exceed (one standard error of the
count below F n: 40 fingers measure the rate only so far); the tables would
have to state F at N*. The built tables state 2^(-N*/2048) there, which they
made from the training corpus's fitted rate p* (the built map undone). So
every such level gives a point (p*, F): the rate of real impostors where the
corpus's is p*. The list's map from p to the real rate is ratio * p at or
above the pivot, ratio * pivot * (p / pivot)^(1 - slope) below it, and, where
a hold is given, p times the multiple of p the map reaches at the hold below
that. The slope is the least-squares slope of log F against log p* over the
tail levels (F <= TAIL_FAR, at least three of them; read at the score that F n
attempts exceed), held to -0.9 .. 0.9, and the pivot the p* of the shallowest
of those levels. A slope above 0 (an excess that grows towards the deep
levels) is carried on past the levels 40 fingers measure. A slope below 0 (an
excess that falls) is read where it falls least (the same fit on the points
one standard error below, whose margin widens towards the deep levels and
flattens the fall, if that falls less) and followed down to the deepest
measured point, whose p* is the hold: below it the ratio reached there is
carried on, as nothing measured says the fall goes on. The ratio is the
smallest (at least 1/64) that puts every point on or below the map: below 1
where real impostors pass less often than the corpus's (the fused tables of
0x0415, 0x0423 and 0x0422). fp_calibrate fit --tail-ratios scales the fitted impostor
rates of the list's sets by this map (the board's measured rates stay as they
are where the map scales up, and scale with it where it scales down).

Folds. Every set is held out once: its map is learned on the impostor
attempts among the fingers of each of the other three sets, and the held-out set's own
attempts (its fingers' probes against its fingers) give the figures, read at
the fold's tables: an attempt's score N stands for the corpus rate p that
the built map turns into 2^(-N/2048), and the fold's map turns p into the
rate its tables would state, hence the score (exact where the fitted rates
set the thresholds; where the board's measured rates bind, at the deepest
levels, the move is overstated, so a few deep-level accepts can be missed
there). The folds' held-out attempts are pooled for the figures. The shipped
map is learned on all four sets (never reported as a measured figure).

The board map (--board). A stated rate must hold on the board's own
fingers too, which pass the fused tables more often than real ones (the
map below 1 sets a level where the board's fitted rate is several times
the stated one). --board makes a corpus of the board's fingers as its
validation corpus is made but of other fingers (BOARD_CORPUS, with
--corpus-tool), runs fp_eval on it with the library as built, and learns
a map from all its impostor attempts by the same rule (map_of). Every rate
of the list is then the larger of the two maps' (fp_calibrate's "list
board ..." line); a board map below the real one everywhere is not
written. The held-out figures read each fold's map with the board map
beside it (where that is not the board map the built tables carry, real-folds.md's
line of the list says those are not the shipped figures). --board-only learns the board maps alone and keeps the real
maps (no real prints needed); a run without --board keeps the board lines.

--reuse takes the attempts an earlier run left in W/eval-CHIP (and
W/board-eval-CHIP; the library as built then; with "-ridge-off" after the
chip for a list without the fusion) instead of cutting and
evaluating again, so that a change of
the map is measured on the same attempts within seconds. A kept run whose
fingers are not those the list decides on is refused: with part 'R' for a
fused list, without it for the others, as summary.json's "ridge_part" says
where fp_eval was given --ridge-part on or off, else as the chip's
configuration enrols (with the part: every chip of CHIPS fuses). A run
without the key whose attempts.csv lacks the column "quality" is refused
too: fp_eval wrote none before every chip fused, and nothing in such a run
says whether its library did. --update writes the
ratios file (and its comment lines, which name the
command and each fold's ratio); without it the file is only read. The report
goes to W/real-folds.json and W/real-folds.md (rates in percent; the JSON
keeps fractions). --jobs J is handed to fp_cut_prints and fp_eval (default:
one per processor; the figures do not depend on it).
"""
import csv
import math
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'common'))
import ridge_part  # noqa: E402
from fp_tool_args import (BOARD_CHIPS, InputError, Progress, ToolError, ToolParser, chip_set, make_folder,  # noqa: E402
                          number, percent, percent_of, read_csv, read_json, ready_file, run, whole, write_json,
                          write_text, WriteError)

# The real sets and their resolution (dpi).
REAL_SETS = [('fvc2000_db3_b', 500), ('fvc2002_db1_b', 500), ('fvc2004_db1_b', 500), ('fvc2004_db3_b', 512)]
CUT_SEED = 1
# chip, the tables its configuration decides with: the deepest stages of
# 0x0415, 0x0423 and 0x0422 decide on their sets fused with the dense ridge
# correlation (fingers enrolled with part 'R'), whose maps are the lists'
# names with "_ridge". The maps of lists not measured here (vyn_6, tarro_9,
# tarro_7: fingers stored without the part) are kept. --list CHIP=LIST
# measures another: a list without "_ridge" (0x0423=tarro_9) on the fingers
# enrolled without the part (fp_eval --ridge-part off, the library as built),
# whose attempts are kept apart (W/eval-CHIP-ridge-off).
CHIPS = [('0x0415', 'vyn_6_ridge'), ('0x0423', 'tarro_9_ridge'), ('0x0422', 'tarro_7_ridge')]
ENROL = 16
# The board's own fingers for --board: fingers, touches each, corpus seed,
# first finger. Made as the board's validation corpus is (seed 24, natural
# skin, users' placements, 24 touches) but of other fingers: the validation
# fingers (100001..100120) judge the tables and set nothing.
BOARD_CORPUS = (120, 24, 24, 200001)
MIN_EXPECTED = 10
LEVELS = range(1, 28)
# Levels of at most this rate are the tail whose slope the map carries on.
TAIL_FAR = 0.05
MAX_SLOPE = 0.9
MIN_SLOPE = -0.9
MIN_RATIO = 1.0 / 64  # fp_calibrate's kMinTailRatio
# A level whose rate is above this share of the attempts that score at all
# gives the map no point. Where an earlier stage rejects most impostors before
# the fused decision (the qor stage's reject: some four in five of the real
# ones on the fused lists), a shallow level's count is close to all those that
# get through, so its point measures that stage's pass rate, not the fused
# score's tail, and it set the whole map (0x0415's ratio at level 2, whose
# rows of 1 to 16 templates clamp to 0 at a ratio of 0.2000: the learned ratio
# jumped between refits). The shares of the fused lists' folds run from 0.18
# to 0.31: at 0.6 levels 1 and 2 (0.5, 0.2) are left out on every one and
# level 3 (0.1) on none, each about 8 % from the nearest factor that would
# change that (below 0.555 a fold drops level 3, above 0.650 one keeps 2).
# Where every attempt scores no level is left out, the shallowest rate being
# 0.5. The lists without the fusion meet the same earlier stages (fingers
# stored without part 'R': about the same shares score), so levels 1 and 2
# are left out there too; their maps bind at levels 6 to 8 and learn the
# same either way.
SCORING_SHARE_FACTOR = 0.6
PROGRESS = Progress('real_folds.py')


def level_scale(summary):
    return {e['level']: e['threshold'] for e in summary['levels']}


def stated(n):
    return 2.0 ** (-n / 2048.0)


class TailMap:
    """The fitted impostor rate p of the training corpus as real impostors
    exceed it (fp_calibrate's --tail-ratios, ImpostorModel::set_ratio): ratio
    times p at or above the pivot, ratio * pivot * (p / pivot)^(1 - slope)
    below it, and below `hold` (above 0: the deepest rate the real fingers
    measured) p times the map's ratio at hold."""

    def __init__(self, ratio=1.0, slope=0.0, pivot=1.0, hold=0.0):
        self.ratio, self.slope, self.pivot, self.hold = ratio, slope, pivot, hold

    def with_board(self, board):
        """This map with the board's beside it (None: this map alone)."""
        return self if board is None else Stricter(self, board)

    def held_ratio(self):
        """The ratio carried on below hold."""
        return self.ratio * (self.hold / self.pivot) ** -self.slope

    def real(self, p):
        if p >= self.pivot or self.slope == 0.0:
            return min(1.0, self.ratio * p)
        if p < self.hold:
            return min(1.0, self.held_ratio() * p)
        return min(1.0, self.ratio * self.pivot * (p / self.pivot) ** (1.0 - self.slope))

    def corpus(self, q):
        """The corpus rate p that real() takes to q (q below 1)."""
        if q >= self.ratio * self.pivot or self.slope == 0.0:
            return q / self.ratio
        if self.hold > 0.0 and q < self.real(self.hold):
            return q / self.held_ratio()
        return self.pivot * (q / (self.ratio * self.pivot)) ** (1.0 / (1.0 - self.slope))

    def line(self):
        if self.slope == 0.0:
            return '%.4g' % self.ratio
        if self.hold > 0.0:
            return '%.4g %.3f %.4g %.4g' % (self.ratio, self.slope, self.pivot, self.hold)
        return '%.4g %.3f %.4g' % (self.ratio, self.slope, self.pivot)

    def __str__(self):
        if self.slope == 0.0:
            return 'ratio %.4g' % self.ratio
        if self.hold > 0.0:
            return 'ratio %.4g, slope %.3f below %.3g, held at %.4g below %.3g' % (
                self.ratio, self.slope, self.pivot, self.held_ratio(), self.hold)
        return 'ratio %.4g, slope %.3f below %.3g' % (self.ratio, self.slope, self.pivot)


class Stricter:
    """A list's real map and its board map (fp_calibrate's TailRatio with a
    board line): every rate the larger of the two, so that a level states no
    less than either population measures. Both rise with p, so the corpus
    rate of a real rate q is the smaller of theirs."""

    def __init__(self, real, board):
        self.own, self.board = real, board

    def real(self, p):
        return max(self.own.real(p), self.board.real(p))

    def corpus(self, q):
        return min(self.own.corpus(q), self.board.corpus(q))

    def with_board(self, board):
        return self.own.with_board(board)

    def binds(self, deepest=1e-12):
        """Whether the board map states more than the real one anywhere from
        p = 1 down to `deepest` (else the tables are the real map's)."""
        steps = int(round(-math.log10(deepest) * 20))
        return any(self.board.real(10.0 ** (-i / 20.0)) > self.own.real(10.0 ** (-i / 20.0))
                   for i in range(steps + 1))

    def __str__(self):
        return '%s; board %s' % (self.own, self.board)


def own_map(m):
    """The real fingers' part of a map."""
    return m.own if isinstance(m, Stricter) else m


def read_ratios(path):
    """The maps of a ratios file: "list ratio [slope pivot [hold]]", and
    "list board ratio [slope pivot [hold]]" for a list's board map. The file
    must exist and every line that is not a comment must be such a line:
    an InputError names the file (and the line) otherwise, since a map taken
    as 1 in its place would change every figure."""
    ratios, boards = {}, {}
    try:
        with open(path) as f:
            lines = f.readlines()
    except OSError as e:
        raise InputError('%s: cannot be read (%s)' % (path, e.strerror or e)) from None
    except UnicodeDecodeError:
        raise InputError('%s: not a ratios file (not text)' % path) from None
    for k, text in enumerate(lines, 1):
        line = text.split('#', 1)[0].split()
        if not line:
            continue
        into = ratios
        if len(line) >= 2 and line[1] == 'board':
            into, line = boards, line[:1] + line[2:]
        try:
            numbers = [float(x) for x in line[1:]]
        except ValueError:
            numbers = None
        if (numbers is None or len(numbers) not in (1, 3, 4) or not all(math.isfinite(x) for x in numbers)
                or numbers[0] <= 0 or (len(numbers) > 1 and numbers[2] <= 0)):
            raise InputError('%s: line %d: %r is not "list ratio [slope pivot [hold]]" (a ratio and a pivot above '
                             '0)' % (path, k, text.strip()))
        if line[0] in into:
            raise InputError('%s: line %d: a second %smap of list %s' % (
                path, k, 'board ' if into is boards else '', line[0]))
        into[line[0]] = TailMap(*numbers)
    if not ratios and not boards:
        raise InputError('%s: holds no ratio line' % path)
    for name, board in boards.items():
        if name in ratios:
            ratios[name] = ratios[name].with_board(board)
    return ratios


def kept_or_run(args, kept, reused, running, run):
    """The attempts fp_eval left in `kept` with --reuse, else those of
    run(); each way says so (`reused` may say nothing)."""
    if args.reuse and os.path.exists(os.path.join(kept, 'attempts.csv')):
        if reused:
            PROGRESS(reused)
        return read_eval(kept)
    PROGRESS(running)
    return run()


def board_note(built, board):
    """What the held-out figures of a list are read at, where --board left
    it another board map than the built tables carry (one learned here
    beside tables without one, one learned here in place of the built one,
    or none where the built one no longer binds): those figures are then of
    tables not shipped, and the header says so."""
    carried = built.board if isinstance(built, Stricter) else None
    if board is None and carried is None:
        return ''
    if board is not None and carried is not None:
        if board.line() == carried.line():
            return ''
        return ' (held out with the board map learned here beside each fold\'s in place of the one the built ' \
            'tables carry: not the shipped figures; run without --board for those)'
    if board is None:
        return ' (held out without the board map the built tables carry, which the board map learned here ' \
            'replaces by none: not the shipped figures; run without --board for those)'
    return ' (held out with the board map learned here beside each fold\'s, which the built tables do not carry: ' \
        'not the shipped figures; run without --board for those)'


def run_board(args, chip, listname):
    """fp_eval on the board's own fingers for the board map: a corpus made
    as the board's validation corpus is (BOARD_CORPUS: natural skin, users'
    placements, 16 touches offered) of fingers it does not hold."""
    if not args.corpus_tool:
        raise ToolError('--board needs --corpus-tool')
    fingers, touches, seed, first = BOARD_CORPUS
    images = os.path.join(args.work, 'board-%s' % chip)
    shutil.rmtree(images, ignore_errors=True)
    tool_run([args.corpus_tool, '--chip', chip, '--fingers', str(fingers), '--impressions', str(touches),
              '--seed', str(seed), '--first-finger', str(first), '--jobs', str(args.jobs), '--out', images])
    out = eval_folder(args, chip, listname, 'board-eval')
    shutil.rmtree(out, ignore_errors=True)
    with open(out + '.log', 'w') as log:
        subprocess.run([args.eval_tool, '--chip', chip, '--images', images, '--enrol', str(ENROL), '--out', out,
                        '--label', 'board fingers %s' % chip, '--jobs', str(args.jobs)] + ridge_part_args(listname),
                       stdout=log, stderr=log)
    if not os.path.exists(os.path.join(out, 'attempts.csv')):
        raise ToolError('fp_eval wrote no attempts for %s (see %s.log)' % (chip, out))
    return read_eval(out)


def tool_run(cmd):
    """Runs one of the tools it drives; a ToolError naming it and its last
    words where it fails."""
    try:
        r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    except OSError as e:
        raise ToolError('%s: cannot be run (%s)' % (cmd[0], e.strerror or e)) from None
    if r.returncode != 0:
        raise ToolError('%s failed (exit %d): %s' % (cmd[0], r.returncode, r.stderr.strip()[-500:]))


def set_of(name):
    return int(name.split('_')[0]) // 1000


def ridge_part_of(listname):
    """fp_eval's --ridge-part for the fingers a list decides on: off for a
    list without the fusion (fingers stored without part 'R'), None (the
    configuration's own) for the fused ones."""
    return None if listname.endswith('_ridge') else 'off'


def ridge_part_args(listname):
    """fp_eval's arguments for the fingers a list decides on."""
    part = ridge_part_of(listname)
    return [] if part is None else ['--ridge-part', part]


def eval_folder(args, chip, listname, kind='eval'):
    """Where fp_eval's run for the list's attempts is kept."""
    return os.path.join(args.work, '%s-%s%s' % (kind, chip, '' if ridge_part_of(listname) is None else '-ridge-off'))


def fuses_by_default(chip):
    """Whether the chip's configuration enrols fingers with part 'R' (its
    deepest stage fuses: a fused list in CHIPS), as fp_eval does without
    --ridge-part."""
    return dict(CHIPS).get(chip, '').endswith('_ridge')


# A run made before every chip of CHIPS fused by default: ridge_part.py.
RECENT_COLUMN = ridge_part.RECENT_COLUMN


def attempt_columns(folder):
    """The header of the run's attempts.csv (none where it has none)."""
    try:
        with open(os.path.join(folder, 'attempts.csv'), newline='') as f:
            return next(csv.reader(f), [])
    except OSError:
        return []


def check_ridge_part(summary, chip, listname, folder):
    """The run's fingers are those the list decides on, else an exit: with
    part 'R' for a fused list, without it for the others. summary.json names
    "ridge_part" only where the run set it; a run that did not set it
    enrolled as the chip's configuration does, which the run shows only when
    made recently enough (RECENT_COLUMN)."""
    again = 'make it again with fp_eval as built (run without --reuse, or remove %s and keep --reuse)' % folder
    try:
        has, how, unsure = ridge_part.judge(summary, chip, fuses_by_default(chip), attempt_columns(folder))
    except ValueError as e:
        raise InputError('%s: %s: not a run that says whether its fingers are those list %s decides on: %s' % (
            folder, e, listname, again))
    want = ridge_part_of(listname) is None
    if has != want:
        raise InputError('%s: its fingers are stored %s part R (%s), list %s decides on fingers stored %s it: %s' % (
            folder, 'with' if has else 'without', how, listname, 'with' if want else 'without', again))
    if unsure:
        raise InputError('%s: made by an fp_eval older than attempts.csv\'s column "%s", which may have run '
                 'a library that did not fuse on %s yet: nothing in the run says whether its fingers are stored with '
                 'part R, which list %s decides on: %s' % (folder, RECENT_COLUMN, chip, listname, again))


def run_eval(args, chip, listname):
    images = os.path.join(args.work, 'real-%s' % chip)
    cmd = [args.cutter, '--chip', chip, '--seed', str(CUT_SEED), '--out', images, '--force', '--jobs', str(args.jobs)]
    for name, dpi in REAL_SETS:
        cmd += ['--dpi', str(dpi), '--prints', os.path.join(args.prints, name)]
    tool_run(cmd)
    out = eval_folder(args, chip, listname)
    shutil.rmtree(out, ignore_errors=True)
    with open(out + '.log', 'w') as log:
        # The DET picture needs matplotlib; the figures do not.
        subprocess.run([args.eval_tool, '--chip', chip, '--images', images, '--enrol', str(ENROL), '--out', out,
                        '--label', 'real fingers %s' % chip, '--impostors-from-enrolment', '--jobs', str(args.jobs)] +
                       ridge_part_args(listname), stdout=log, stderr=log)
    if not os.path.exists(os.path.join(out, 'attempts.csv')):
        raise ToolError('fp_eval wrote no attempts for %s (see %s.log)' % (chip, out))
    return read_eval(out)


def read_eval(out):
    """fp_eval's summary and attempts in the folder out; an InputError naming
    the file where either is missing or is not fp_eval's."""
    summary = read_json(os.path.join(out, 'summary.json'), "fp_eval's summary.json")
    try:
        scale = level_scale(summary)
        if not all(level in scale for level in LEVELS) or summary['verify_level'] not in scale:
            raise KeyError('levels 1-27')
        summary['enrolment']['fte'], summary['fingers']
    except (KeyError, TypeError) as e:
        raise InputError("%s: not fp_eval's summary.json (no %s)" % (os.path.join(out, 'summary.json'), e)) from None
    path = os.path.join(out, 'attempts.csv')
    attempts = []
    for line, row in enumerate(read_csv(path, ('probe', 'finger', 'kind', 'score')), 2):
        score = int(number(row['score'], path, line, 'score', int)) if row['score'] else -1
        try:
            attempts.append((set_of(row['probe']), set_of(row['finger']), row['kind'] == 'genuine', score,
                             row['probe'].split('_')[0], row['finger']))
        except ValueError:
            raise InputError('%s: line %d: probe %r or finger %r is not a cut finger\'s name' % (
                path, line, row['probe'], row['finger'])) from None
    return summary, attempts


def slope_of(points):
    """The slope (held to MIN_SLOPE .. MAX_SLOPE) and pivot of the map's
    power read off points (level, p, F) of the tail levels, or None with
    fewer than three of them."""
    tail = [(math.log(p), math.log(f)) for _, p, f in points if f <= TAIL_FAR]
    if len(tail) < 3:
        return None
    mx = sum(x for x, _ in tail) / len(tail)
    my = sum(y for _, y in tail) / len(tail)
    sxx = sum((x - mx) ** 2 for x, _ in tail)
    if sxx <= 0:
        return None
    s = sum((x - mx) * (y - my) for x, y in tail) / sxx
    slope = min(MAX_SLOPE, max(MIN_SLOPE, 1.0 - s))
    return (slope, max(math.exp(x) for x, _ in tail)) if slope != 0.0 else None


def training(attempts, held_out=None):
    """The impostor scores a map is learned on: attempts among the fingers
    of one set (a probe against another finger of its own set), of every
    set but held_out."""
    return [a[3] for a in attempts if not a[2] and a[0] == a[1] != held_out]


def map_of(scores, scale, built):
    """The map from corpus to real rates that the impostor scores ask for
    (see above), and the deepest level that measured it."""
    n = len(scores)
    ranked = sorted(scores, reverse=True)
    # The attempts that score at all: above 0, the scale's floor (level 0),
    # which those rejected before the decision get (and -1, a touch refused).
    scoring = sum(1 for s in scores if s > 0) / n if n else 0.0
    points, estimates = [], []
    for level in LEVELS:
        far = stated(scale[level])
        expected = far * n
        if expected < MIN_EXPECTED or far > SCORING_SHARE_FACTOR * scoring:
            continue
        # One standard error of the count below what the level allows: the
        # rate is set where the real attempts can still be above it, as the
        # tail's shape is taken one standard error heavier than its estimate.
        # The slope is read off the counts as they are (the error's margin
        # widens towards the deeper levels and would steepen it).
        for m, into in ((int(math.floor(expected - math.sqrt(expected))), points),
                        (int(math.floor(expected)), estimates)):
            if m < n and ranked[m] >= 0 and stated(ranked[m]) < 1.0:
                into.append((level, built.corpus(stated(ranked[m])), far))
    if not points:
        return built, None
    slope, pivot, hold = 0.0, 1.0, 0.0
    read = slope_of(estimates)
    if read is not None:
        slope, pivot = read
        if slope < 0.0:
            # A falling excess is read where it falls least: off the counts
            # as they are or off the counts less their error (whose margin,
            # wider towards the deeper levels, flattens the fall), and
            # followed down to the deepest level the fingers measure, no
            # further: below it that level's ratio holds, as nothing measured
            # says the fall goes on.
            margin = slope_of(points)
            slope = min(0.0, max(slope, margin[0] if margin else 0.0))
            hold = min(p for _, p, _ in points)
            if slope == 0.0 or hold >= pivot:
                slope, pivot, hold = 0.0, 1.0, 0.0
    shape = TailMap(1.0, slope, pivot, hold)
    # The smallest ratio that puts every point on or below the map. It may be
    # below 1 where the fingers pass less often than the corpus's rates (the
    # board's fused impostors score higher against each other than real
    # ones): the tables are then set on the real rates, never below MIN_RATIO.
    ratio, at = MIN_RATIO, None
    for level, p, far in points:
        r = far / shape.real(p)
        if r > ratio:
            ratio, at = r, level
    return TailMap(ratio, slope, pivot, hold), (at or points[-1][0])


def moved(score, built, fold):
    """A score of the built tables as the fold's tables would give it."""
    if score < 0:
        return -1
    q = stated(score)
    if q >= 1.0:
        return score
    return -2048.0 * math.log2(max(fold.real(built.corpus(q)), 1e-300))


def eer(gen, imp):
    points = sorted(set(gen) | set(imp))
    best = (2.0, 0)
    for t in points + [max(points) + 1]:
        frr = sum(1 for g in gen if g <= t) / len(gen)
        far = sum(1 for i in imp if i > t) / len(imp)
        if abs(frr - far) < best[0]:
            best = (abs(frr - far), (frr + far) / 2)
    return best[1]


def fold_maps(attempts, scale, built):
    """Each held-out set's map, learned on the other sets' attempts, with
    the map (and the deepest level that measured it) and the count of
    attempts it was learned on."""
    folds = {}
    for k in range(1, len(REAL_SETS) + 1):
        train = training(attempts, k)
        m, at = map_of(train, scale, built)
        folds[k] = (m, at, len(train))
    return folds


def held_out(attempts, built, ratios_by_fold):
    """The held-out attempts (each set's probes against its own fingers)
    as (index into attempts, score read at the set's fold's tables)."""
    for k, fold in ratios_by_fold.items():
        for i, (ps, fs, _, score, _, _) in enumerate(attempts):
            if ps == k == fs:
                yield i, moved(score, built, fold)


def figures(chip, summary, attempts, built, ratios_by_fold):
    scale = level_scale(summary)
    verify = summary['verify_level']
    imp, gen = [], []
    for i, score in held_out(attempts, built, ratios_by_fold):
        (gen if attempts[i][2] else imp).append(score)
    levels = []
    for level in LEVELS:
        t = scale[level]
        fa = sum(1 for s in imp if s > t)
        levels.append({'level': level, 'stated': stated(t), 'false_accepts': fa, 'attempts': len(imp),
                       'measured': fa / len(imp) if imp else 0.0, 'expected': stated(t) * len(imp)})
    frr = {}
    for level in sorted({9, 12, 14, verify}):
        t = scale[level]
        miss = sum(1 for s in gen if s <= t)
        frr[level] = {'false_rejects': miss, 'attempts': len(gen), 'frr': miss / len(gen) if gen else 0.0}
    enrol = summary['enrolment']
    return {'chip': chip, 'verify_level': verify, 'levels': levels, 'frr': frr,
            'fte': enrol['fte'], 'fingers': summary['fingers'],
            'eer': eer([s for s in gen], [s for s in imp]) if gen and imp else None}


OUTPUTS = [
    ('W/real-folds.md', 'the report a person reads (also printed), per chip: "CHIP (LIST): FTE, EER; built map; learned\n'
     'map; folds: each fold\'s map", then "FRR level L: R % (rejects/attempts)" at levels 9, 12, 14 and the\n'
     'chip\'s own, and "level L stated S % measured M % (accepts/attempts, E expected)" for levels 1-27;\n'
     'rates in percent, four significant digits'),
    ('W/real-folds.json', 'the same per chip as a list of objects: chip, list, verify_level, fte, fingers, eer (a\n'
     'fraction, or null without genuine or impostor attempts), frr {level: {false_rejects, attempts, frr}},\n'
     'levels [{level, stated, false_accepts, attempts, measured, expected}] (rates as fractions), built_ratio,\n'
     'fold_ratios, ratio, map, board_map (null without one), note'),
    ('W/real-CHIP, W/eval-CHIP[-ridge-off], W/board-CHIP, W/board-eval-CHIP', 'the touches cut, and fp_eval\'s '
     'runs (with their .log beside them)'),
    ('--ratios (with --update)', 'the learned maps: "list ratio [slope pivot [hold]]" and "list board ..." lines, '
     'comments naming\neach fold\'s map'),
]
SHIPPED = [c for c in BOARD_CHIPS if '0x%04x' % c[0] in dict(CHIPS)]


def parser():
    ap = ToolParser('real_folds.py', __doc__, outputs=OUTPUTS)
    ap.option('--prints', help='folder of the real print sets (not needed with --board-only)')
    ap.option('--eval-tool', required=True, help='fp_eval, as built')
    ap.option('--cutter', help='fp_cut_prints (not needed with --board-only)')
    ap.option('--work', required=True, help='the work folder (made with its parents): touches, runs and the report')
    ap.option('--ratios', required=True,
              help='the tail ratios file the built tables were made with (it must exist and parse)')
    ap.flag('--update', help='write the learned ratios to --ratios')
    ap.option('--chips', kind=chip_set(SHIPPED), default=[c for c, _ in CHIPS],
              help='the chips measured, comma-separated (default %s; 0x415 is 0x0415)' % ','.join(c for c, _ in CHIPS))
    ap.option('--list', repeat=True, metavar='CHIP=LIST',
              help='(may be repeated) the list whose map a chip measures, in place of the shipped one (e.g. '
                   '0x0423=tarro_9: a list without "_ridge" is measured on fingers enrolled without part R, fp_eval '
                   '--ridge-part off, its attempts in W/eval-CHIP-ridge-off)')
    ap.flag('--reuse', help="read the attempts of an earlier run left in W/eval-CHIP (the library as it was then "
                            "built) instead of cutting and evaluating again; a chip without them is run, a run of "
                            "other fingers than the list's is refused (see above)")
    ap.flag('--board', help="also learn each measured list's board map on the board's own fingers (BOARD_CORPUS, "
                            "made with --corpus-tool): every level's rate is then the larger of the two maps'")
    ap.flag('--board-only', help='with --board: learn only the board maps, the real maps kept as they are (no real '
                                 'prints are read)')
    ap.option('--corpus-tool', help='fp_corpus, for --board')
    ap.option('--jobs', kind=whole(1, 256), default=os.cpu_count() or 1,
              help='processes of fp_cut_prints and threads of fp_eval (default: one per processor)')
    ap.refuse_together('--board-only', '--prints', 'no real prints are read with --board-only')
    ap.refuse_together('--board-only', '--cutter', 'no real prints are cut with --board-only')
    return ap


def main():
    ap = parser()
    args = ap.parse()
    if args.board_only and not args.board:
        ap.error('--board-only goes with --board')
    if args.board and not args.corpus_tool:
        ap.error('--board needs --corpus-tool')
    if not args.board_only and not (args.prints and args.cutter):
        ap.error('--prints and --cutter are needed unless --board-only')
    chips = list(CHIPS)
    for item in args.list:
        chip, _, listname = item.partition('=')
        try:
            name = chip_set(SHIPPED)(chip)[0] if listname else None
        except ValueError:
            name = None
        if name is None:
            ap.error('--list %s is not allowed: CHIP=LIST with a chip of %s' % (item, ', '.join(c for c, _ in CHIPS)))
        chips = [(c, listname if c == name else l) for c, l in chips]
    # Every file it reads, read now; the files it writes, tried before the
    # hour of cutting and evaluating.
    built = read_ratios(args.ratios)
    for path, what in ((args.prints, 'folder'), (args.eval_tool, 'tool'), (args.cutter, 'tool'),
                       (args.corpus_tool, 'tool')):
        if path and what == 'folder' and not os.path.isdir(path):
            raise InputError('--prints %s: no such folder' % path)
        if path and what == 'tool' and not os.access(path, os.X_OK):
            raise InputError('%s: not a program that can be run' % path)
    make_folder(args.work)
    for path in [os.path.join(args.work, 'real-folds.md'), os.path.join(args.work, 'real-folds.json')] + \
            ([args.ratios] if args.update else []):
        ready_file(path)
    wanted = args.chips
    report, comments = [], []
    learned = dict(built)
    for chip, listname in chips:
        if chip not in wanted:
            if listname in built:
                learned[listname] = built[listname]
            continue
        if listname not in built:
            raise InputError('%s has no map of list %s, which %s decides with: give the ratios file the built tables '
                             'were made with' % (args.ratios, listname, chip))
        b = built[listname]
        board = b.board if isinstance(b, Stricter) else None
        if args.board_only:
            real, folds = own_map(b), None
        else:
            kept = eval_folder(args, chip, listname)
            summary, attempts = kept_or_run(
                args, kept, 'real fingers %s: the attempts fp_eval left in %s' % (chip, kept),
                'real fingers %s: cutting the touches, then fp_eval (its progress in %s) ...' % (chip, kept + '.log'),
                lambda: run_eval(args, chip, listname))
            check_ridge_part(summary, chip, listname, kept)
            scale = level_scale(summary)
            folds = {}
            for k, (m, at, n) in fold_maps(attempts, scale, b).items():
                folds[k] = m
                comments.append('# %s %s fold %d (held out %s): %d training impostor attempts, %s (level %s)' % (
                    listname, chip, k, REAL_SETS[k - 1][0], n, m, at))
            everyone = training(attempts)
            real, at = map_of(everyone, scale, b)
            comments.append('# %s %s all sets: %d impostor attempts, %s (level %s)' % (
                listname, chip, len(everyone), real, at))
        if args.board:
            kept = eval_folder(args, chip, listname, 'board-eval')
            board_summary, board_attempts = kept_or_run(
                args, kept, None,
                'board fingers %s: corpus, then fp_eval (its progress in %s) ...' % (chip, kept + '.log'),
                lambda: run_board(args, chip, listname))
            check_ridge_part(board_summary, chip, listname, kept)
            # Every impostor attempt: the board's fingers are one population.
            impostors = [a[3] for a in board_attempts if not a[2]]
            board, at = map_of(impostors, level_scale(board_summary), b)
            binds = real.with_board(board).binds()
            comments.append('# %s %s board fingers %d.. (seed %d): %d impostor attempts, %s (level %s), %s' % (
                listname, chip, BOARD_CORPUS[3], BOARD_CORPUS[2], len(impostors), board, at,
                'binds' if binds else 'does not bind'))
            if not binds:
                board = None
        learned[listname] = real.with_board(board)
        if folds is None:
            continue
        # The held-out sets are read at the tables each fold's map would make
        # with the same board map beside it.
        fig = figures(chip, summary, attempts, b, {k: m.with_board(board) for k, m in folds.items()})
        fig.update({'list': listname, 'built_ratio': str(b), 'fold_ratios': {k: str(v) for k, v in folds.items()},
                    'ratio': str(learned[listname]), 'map': real.__dict__,
                    'board_map': board.__dict__ if board else None, 'note': board_note(b, board)})
        report.append(fig)
    write_json(os.path.join(args.work, 'real-folds.json'), report)
    lines = []
    for f in report:
        lines.append('%s (%s)%s: FTE %s of %d fingers, EER %s; built %s; learned %s; folds: %s' % (
            f['chip'], f['list'], f['note'], percent(f['fte']), f['fingers'], percent(f['eer']), f['built_ratio'],
            f['ratio'], '; '.join(f['fold_ratios'].values())))
        for level, e in f['frr'].items():
            lines.append('  FRR level %d: %s' % (level, percent_of(e['false_rejects'], e['attempts'])))
        for e in f['levels']:
            lines.append('  level %2d stated %s measured %s (%d/%d, %.1f expected)' % (
                e['level'], percent(e['stated']), percent(e['measured'] if e['attempts'] else None),
                e['false_accepts'], e['attempts'], e['expected']))
    text = '\n'.join(lines)
    write_text(os.path.join(args.work, 'real-folds.md'), text + '\n')
    print(text)
    print('\n'.join(comments))
    if args.update:
        # The comment lines of the maps kept as they were stay with them.
        # (With --board-only, the real maps' lines of the lists measured too;
        # without --board, their board maps' lines.)
        measured = {listname for chip, listname in chips if chip in wanted}

        def keeps(line):
            words = line.split()
            if not line.startswith('# ') or len(words) < 2 or words[1] not in learned:
                return False
            board_line = ' board fingers ' in line
            return (words[1] not in measured or (args.board_only and not board_line) or
                    (not args.board and board_line))
        with open(args.ratios) as f:
            kept = [line.rstrip('\n') for line in f if keeps(line)]
        out = ('# Tail ratios of the shipped lists, learned on real fingers (list ratio,\n'
               '# list ratio slope pivot, or list ratio slope pivot hold, and "list board ..." for the\n'
               '# board map of a list where it binds: see real_folds.py). Made by\n'
               '#   tools/calibrate/real_folds.py --prints REALPRINTS --eval-tool fp_eval --cutter CUT\n'
               '#       --work W --ratios tools/calibrate/data/real-tail-ratios.txt --update\n'
               '# and the board maps by the same with --board --board-only --corpus-tool fp_corpus\n'
               '# --chips 0x0422, with the library built from the tables of the ratios before (see\n'
               '# tools/calibrate/README.md).\n')
        out += '\n'.join(kept + comments) + '\n'
        for listname in sorted(learned):
            m = learned[listname]
            out += '%s %s\n' % (listname, own_map(m).line())
            if isinstance(m, Stricter):
                out += '%s board %s\n' % (listname, m.board.line())
        # Written beside and moved over: a failed write leaves the old maps.
        write_text(args.ratios + '.new', out)
        try:
            os.replace(args.ratios + '.new', args.ratios)
        except OSError as e:
            raise WriteError('%s: cannot be written (%s)' % (args.ratios, e.strerror or e)) from None
    return 0


if __name__ == '__main__':
    sys.exit(run('real_folds.py', main))

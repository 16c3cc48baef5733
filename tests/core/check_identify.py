#!/usr/bin/env python3
"""Plain reference of the library's identification, written from its
description in Python integers, and the check that runs it against the
library on the same cases.

identify_cases (the C++ bridge) builds each case with the library: stages of
scripted verifiers whose features come from tables inside the candidates'
templates, models with random threshold tables, serialized candidate
multitemplates and a probe; it runs the identification and prints one JSON
line per case with what went in and what came out. This script recomputes
every case here and compares code, decision, score, indexes, key, stage,
transform, statistics and diagnostics exactly, the overlap against a
double-precision polygon intersection (within three percent below, one
above: the library's clipping puts crossings on whole pixels).

Cases whose last stage fuses carry a scripted fusion: its verifier reads the
stored templates' part 'R' (its first feature is the evidence), its feature
model is scored by the feature-model scorer's own Python reference
(tests/families/quality_model_check.py).

Also: the level normalisation and the combined score for every score of a
sample and every template count 0..255 (identify_cases scores).

Usage: check_identify.py <identify_cases executable>
"""

import json
import math
import os
import subprocess
import sys

import numpy as np

from check_decisions import decide as decision_rule
from check_decisions import trunc_div as tdiv

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "families"))
from quality_model_check import score as feature_model_score  # noqa: E402

errors = []


def expect(case, what, got, want):
    if got != want:
        errors.append("%s: %s is %r, expected %r" % (case, what, got, want))


# ------------------------------------------------------------ level scale

LEVELS = [0, 2048, 4755, 6803, 8851, 11558, 13606, 15654, 18361, 20409, 22457,
          25165, 27213, 29261, 31968, 34016, 36064, 38771, 40819, 42867, 45575,
          47623, 49671, 52378, 54426, 56474, 59181, 61229, 63277]
NEVER = 63277
TOP = 63276


def level_score(score, n, table):
    if table is None:
        return 0
    n = min(max(n, 1), 64)
    if n == 1:
        lo, hi, w = 0, 0, 0
    elif n <= 3:
        lo, hi, w = 1, 2, (n - 2) * 256 // 2
    elif n <= 7:
        lo, hi, w = 2, 3, (n - 4) * 256 // 4
    elif n <= 15:
        lo, hi, w = 3, 4, (n - 8) * 256 // 8
    elif n <= 31:
        lo, hi, w = 4, 5, (n - 16) * 256 // 16
    elif n <= 63:
        lo, hi, w = 5, 6, (n - 32) * 256 // 32
    else:
        lo, hi, w = 6, 6, 0
    v = [0] + [(w * table[hi][k] + (256 - w) * table[lo][k]) // 256 for k in range(1, 28)]
    for k in range(1, 28):
        if v[k - 1] <= score < v[k]:
            if v[k - 1] >= v[k]:
                return LEVELS[k - 1]
            return (LEVELS[k - 1] + (LEVELS[k] - LEVELS[k - 1]) * (score - v[k - 1])
                    // (v[k] - v[k - 1])) & 0xFFFF
    return TOP


def combined_score(b0, b1, n):
    if n == 0:
        return 0
    if n == 1:
        return b0
    if n <= 35:
        h = (6 * n + 60) // 56
        return ((10 * b0 + h * b1) // (10 + h)) & 0xFFFF
    return ((10 * b0 + 5 * b1) // 15) & 0xFFFF


def verifier_decision(score, n, level, table):
    """(code, decision, threshold) of a decision at a level for n templates:
    the rule's own transcription (check_decisions.py), and no table, no
    decision."""
    if table is None:
        return 1, 0, 0xFFFF
    return decision_rule(score, n, level, table)


# ------------------------------------------------------------ transforms

def round_half_away(x):
    return math.floor(x + 0.5) if x >= 0 else -math.floor(-x + 0.5)


SINE = [round_half_away(math.sin(k * math.pi / 512) * (2 ** 31 - 1)) for k in range(257)]
SINE.append(SINE[255])


def sin24(a):
    sign = 1
    if a < 0:
        a, sign = -a, -1
    a %= 1 << 24
    if a > 0x800000:
        a, sign = a - 0x800000, -sign
    if 0x400001 <= a <= 0x800000:
        a = 0x800000 - a
    i, f = a >> 14, a & 0x3FFF
    return sign * (SINE[i] + tdiv((SINE[i + 1] - SINE[i]) * f, 16383))


def cos24(a):
    return sin24(a + 0x400000)


def rdiv(n, d):
    """Division by a positive d rounding half away from zero."""
    q = (abs(n) + d // 2) // d
    return q if n >= 0 else -q


def transform_500dpi(dx, dy, angle):
    return (dx * 256, dy * 256, (angle & 0xFF) * 65536)


def compose(a, b):
    """a after b."""
    c, s = cos24(a[2]) >> 17, sin24(a[2]) >> 17
    return (rdiv(c * b[0] - s * b[1] + 16384 * a[0], 16384),
            rdiv(s * b[0] + c * b[1] + 16384 * a[1], 16384),
            (a[2] + b[2]) % (1 << 24))


# ------------------------------------------------------------ overlap

def clip(subject, clipper):
    """Part of the convex polygon subject inside the convex clipper."""
    def side(a, b, p):
        return (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0])

    orientation = 1 if polygon_area(clipper) >= 0 else -1
    out = list(subject)
    for i in range(len(clipper)):
        a, b = clipper[i], clipper[(i + 1) % len(clipper)]
        pts, out = out, []
        for j in range(len(pts)):
            p, q = pts[j], pts[(j + 1) % len(pts)]
            sp, sq = orientation * side(a, b, p), orientation * side(a, b, q)
            if sp >= 0:
                out.append(p)
            if (sp >= 0) != (sq >= 0):
                t = sp / (sp - sq)
                out.append((p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1])))
        if not out:
            break
    return out


def polygon_area(points):
    s = 0.0
    for i in range(len(points)):
        x0, y0 = points[i]
        x1, y1 = points[(i + 1) % len(points)]
        s += x0 * y1 - x1 * y0
    return s / 2


def overlap_reference(match, w, h):
    """Percent of the probe's w x h area (x along h) that the matched
    template's area covers, the corners placed on whole pixels, the area in
    double precision."""
    angle = match[2] * 2 * math.pi / (1 << 24)
    c, s = math.cos(angle), math.sin(angle)
    corners = [(0, 0), (h, 0), (h, w), (0, w)]
    moved = [(round_half_away(c * x - s * y + match[0] / 256), round_half_away(s * x + c * y + match[1] / 256))
             for x, y in corners]
    area = abs(polygon_area(clip(moved, corners))) if polygon_area(moved) != 0 else 0
    return area * 100 / w / h


# ------------------------------------------------------------ identification

class Item:
    def __init__(self, index, tpl):
        self.index = index           # template index within the multitemplate
        self.tpl = tpl
        self.own = transform_500dpi(tpl["dx"], tpl["dy"], tpl["angle"])
        self.features = []
        self.score = 0
        self.match = None            # match transform of the last comparison
        self.earlier = None          # the one before the deepest stage's (kept for the fused evidence)


class Candidate:
    def __init__(self, index, n, items):
        self.index = index
        self.n = n
        self.items = items
        self.dropped = False
        self.cursor = None
        self.best = [0] * 20
        self.second = [0] * 20
        self.combined = 0
        self.combined2 = 0
        self.best_item = None
        self.compared = 0        # templates compared in this stage
        self.early_seen = False  # an early-level match seen in this stage
        self.ridge = False       # every template carries part 'R' (under a fusion)
        self.evidence = None     # the fusion's evidence, once taken


def insert_top20(values, v):
    for i in range(20):
        if values[i] < v:
            values.insert(i, v)
            values.pop()
            return


def new_result(count, level):
    return {
        "code": None, "decision": 0, "score": 0, "early_reject": 0, "stage": 0, "key": 0,
        "template_index": 0, "candidate_index": 0, "quality": 0, "overlap": 0,
        "probe_width": 0, "probe_height": 0, "level": level, "transform": None, "has_probe": False,
        "stats": [[[0, 0, 0, -1] for _ in range(5)] for _ in range(count)],
    }


def new_diagnostics():
    def cand():
        return {"examined": 0, "combined": 0, "level": 0, "threshold": 0, "indexes": [], "compared": 0}
    return [{"reached": 0, "ended": 0, "decision": 0, "cands": [cand() for _ in range(10)]} for _ in range(5)]


def level_reached(s):
    """The level the diagnostics show for a normalised score."""
    k = max(0, s * 28 // TOP - 1)
    while k <= 27 and not s < LEVELS[k + 1]:
        k += 1
    return k if k <= 27 else 28


def has_part(it, si):
    part = it.tpl["parts"][si] if si < len(it.tpl["parts"]) else None
    return part is not None and not part["empty"]


def keep_first(cands, f, ridge_only, reach):
    """Keeps the first f candidates in ranking order that the rule counts:
    those in play, with ridge_only only those carrying part 'R', with a
    stage index `reach` only those with a template in play that carries
    that stage's part (the others go on, but take no place)."""
    live = 0
    for c in cands:
        if c.dropped or (ridge_only and not c.ridge) or (reach is not None and
                                                         not any(has_part(it, reach) for it in c.items)):
            continue
        live += 1
        if live > f:
            c.dropped = True


def decide(features, model):
    """The scripted decision verifier: the last feature (the one before it
    for a model of variant 2) plus the number of features."""
    variant = model["variant"] if model else 0
    if not features:
        picked = 0
    elif variant == 2 and len(features) >= 2:
        picked = features[-2]
    else:
        picked = features[-1]
    return (picked + len(features)) & 0xFFFF


class End(Exception):
    def __init__(self, code):
        Exception.__init__(self)
        self.code = code


def identify(case):
    level = case["level"]
    stages = case["stages"]
    count = len(case["candidates"])
    res = new_result(count, level)
    diag = new_diagnostics()
    if level < 0:
        res["code"] = 2
        return res, diag
    T = 0 if level == 0 else (LEVELS[level] if level <= 27 else NEVER)
    passon = case["passon"] if case["passon"] is not None else 55
    f_templates = case["ftemplates"] if case["ftemplates"] is not None else -1
    f_fingers = case["ffingers"] if case["ffingers"] is not None else 0
    fused_fingers = case["fused_fingers"] if case["fused_fingers"] is not None else 0
    poor_fingers = case["poor_fingers"] if case["poor_fingers"] is not None else 0
    fused_after = max(0, case["evidence_after"]) if case["evidence_after"] is not None else 0
    fused_top = max(1, case["evidence_top"]) if case["evidence_top"] is not None else 1
    # The pose the fused evidence is taken about: 1 the one the stage before
    # the deepest handed on, anything else the deepest stage's own.
    fused_earlier = case.get("evidence_pose") == 1
    pose_moves_evidence = case.get("evidence_pose") is not None
    poor_templates = case["poor_templates"] if case["poor_templates"] is not None else 0
    poor_early = case["poor_early"] if case["poor_early"] is not None else 0
    past_reject = case.get("past_reject") is not None and case["past_reject"] > 0
    fusion = case["fusion"]
    cancel = case["cancel"]
    cancel_calls = [0]

    cands = []
    for ci, spec in enumerate(case["candidates"]):
        if not spec["readable"]:
            res["code"] = 3
            return res, diag
        aligned = [t for t in spec["templates"] if t["flags"] & 5 == 0]
        cands.append(Candidate(ci, len(spec["templates"]) & 0xFF,
                               [Item(j, t) for j, t in enumerate(aligned)]))
        cands[-1].ridge = (fusion is not None and bool(aligned) and
                           all(t["ridge"] is not None and not t["ridge"]["empty"] for t in aligned))

    probe = case["probe"]
    recorded = [None]  # (candidate, item) of the last recorded match

    def models_of(stage):
        m = stage["models"]
        preferred = 0 if case["p360"] != 0 else 1

        def model(v):
            return {"variant": v, "table": m[v]} if m[v] is not None else None
        m1 = model(preferred) or model(1 - preferred)
        m2 = model(2) or m1
        return m1, m2

    def table(m):
        return m["table"] if m else None

    def record_match(si, c, it, decided, score):
        res["transform"] = compose(it.match, it.own)
        res["decision"] = decided
        res["score"] = score
        res["has_probe"] = True
        res["template_index"] = it.index
        res["candidate_index"] = c.index
        w, h = res["probe_width"], res["probe_height"]
        res["overlap"] = ("ref", overlap_reference(it.match, w, h)) if w and h else -1
        recorded[0] = (c, it)
        if si < 5:
            diag[si]["decision"] = decided
            diag[si]["ended"] = 1

    def deepest_fuses():
        """The fusion fuses the last stage's model (it is on both of its
        models of variants 0 and 1)."""
        return fusion is not None and models_of(stages[-1])[0] is not None

    def past_rejects(c, poor):
        """No stage's reject or early reject drops the candidate: a poor
        probe, or with past_reject a finger the deepest stage fuses."""
        return poor or (past_reject and deepest_fuses() and c.ridge)

    def fused_evidence(it):
        """The scripted fusion verifier's first feature from part 'R' about
        the item's pose the case names (without a pose 0, the verifier not
        run), moved by 16 a pixel of the pose's x shift at 500 dpi (held to
        0..65535) where the case names the pose; a failing match gives 0,
        out of memory ends the identification."""
        pose = it.earlier if fused_earlier else it.match
        if pose is None:
            return 0
        r = it.tpl["ridge"]
        if r["fail"] == 9:
            raise End(9)
        if r["fail"] or not r["features"]:
            return 0
        if not pose_moves_evidence:
            return r["features"][0]
        return min(max(r["features"][0] + 16 * rdiv(pose[0], 256), 0), 65535)

    def decide_fused(si, c, last, Ts, offset, st, dc, poor):
        """The fused decision after c.cursor templates: the fusion of the
        combined score and the evidence taken when it is first judged, the
        best correlation of the fused_top templates compared so far of
        highest score (ties in store order); a poor probe takes one."""
        ranked = sorted(c.items[:c.cursor], key=lambda x: (-x.score, x.index))
        if not ranked:
            return
        best = ranked[0]
        if c.evidence is None:
            c.evidence = max(fused_evidence(it) for it in ranked[:1 if poor else fused_top])
        f = feature_model_score([c.combined, c.evidence], None, fusion["rows"], 2, fusion["flag"])
        S = level_score(f, c.n, fusion["table"])
        X = NEVER if S >= NEVER else min(max(S - 2048 * offset, 0), TOP)
        if dc is not None:
            dc["level"] = level_reached(S)
            dc["combined"] = f
        if st is not None:
            st[1] = f
        if S > Ts:
            record_match(si, c, best, 1, X)
            res["stage"] = si
            raise End(0)
        if last and T > TOP and X > res["score"]:
            record_match(si, c, best, 0, X)

    def finish(code):
        if recorded[0]:
            c, it = recorded[0]
            res["key"] = it.tpl["key"]
        res["code"] = code
        return res, diag

    try:
        for si, stage in enumerate(stages):
            offset = stage["offset"]
            Ts = min(max(T + 2048 * offset, 0), TOP) if T <= TOP else NEVER
            m1, m2 = models_of(stage)
            for c in cands:
                c.best, c.second = [0] * 20, [0] * 20
                c.combined = c.combined2 = 0
                c.best_item = None
                c.cursor = None
                c.compared = 0
                c.early_seen = False
                if not c.items:
                    c.dropped = True
                if c.dropped:
                    continue
                c.cursor = 0
                for it in c.items:
                    it.score = 0
            if si < 5:
                diag[si]["reached"] = 1
            if probe["c"]:
                q, w, h = probe["quality"], probe["rows"], probe["cols"]
            else:
                q, w, h = 0, 0, 0
            res["quality"], res["probe_width"], res["probe_height"] = q, w, h
            poor = q != 0 and q < passon
            nxt = stages[si + 1] if si + 1 < len(stages) else None
            fused_here = nxt is None and deepest_fuses()
            keep_next = nxt["keep"] if nxt else 0
            if poor and poor_templates > 0 and si + 2 == len(stages):
                # A poor touch's fingers all reach the deepest stage: each
                # keeps at most poor_templates there.
                keep_next = min(keep_next, poor_templates)
            p = 0

            while any(not c.dropped and c.cursor is not None for c in cands):
                for c in cands:
                    if c.dropped or c.cursor is None:
                        continue
                    it = c.items[c.cursor]
                    st = res["stats"][c.index][si] if si < 5 else None
                    dc = diag[si]["cands"][c.index] if si < 5 and c.index < 10 else None
                    if dc is not None:
                        dc["examined"] = 1
                        if len(dc["indexes"]) < 32:
                            dc["indexes"].append(it.index)
                        dc["compared"] = min(dc["compared"] + 1, 255)
                    part = it.tpl["parts"][si]
                    if part is None or part["empty"]:
                        raise End(3)
                    if part["fail"]:
                        raise End(part["fail"])
                    if fused_here and c.ridge and fused_earlier:
                        it.earlier = it.match
                    it.match = transform_500dpi(part["dx"], part["dy"], part["angle"])
                    c.compared += 1
                    if st is not None:
                        st[0] = c.compared
                    it.features = it.features + part["features"]
                    if len(it.features) > 128:
                        raise End(9)
                    r = decide(it.features, m1)
                    r2 = decide(it.features, m2)
                    if stage["flags"] & 2:
                        it.features = []
                    it.score = r
                    if r < p and st is not None:
                        st[2] += 1
                    p = r
                    insert_top20(c.best, r)
                    insert_top20(c.second, r2)
                    if r == c.best[0]:
                        c.best_item = it
                    comb = combined_score(c.best[0], c.best[1], c.n)
                    c.combined = max(c.combined, comb)
                    if st is not None:
                        st[1] = max(st[1], comb)
                    c.combined2 = max(c.combined2, combined_score(c.second[0], c.second[1], c.n))
                    if fused_here and c.ridge:
                        if cancel is not None:
                            cancel_calls[0] += 1
                            if cancel_calls[0] >= cancel["after"]:
                                raise End(cancel["code"])
                        c.cursor += 1
                        last = c.cursor >= len(c.items)
                        if not last and not (fused_after > 0 and c.cursor >= fused_after):
                            continue
                        decide_fused(si, c, last, Ts, offset, st, dc, poor)
                        if not last:
                            continue
                        c.cursor = None
                        _, _, threshold = verifier_decision(c.combined2, c.n, stage["reject"], table(m2))
                        if dc is not None:
                            dc["threshold"] = threshold
                        c.dropped = True  # the last stage keeps nothing
                        continue
                    if m2 is not None and not past_rejects(c, poor):
                        if stage["early_min"] == 255:
                            e, k = 0, 255
                        else:
                            e, k = stage["early_level"], stage["early_min"]
                        rc, d, _ = verifier_decision(r2, c.n, e, table(m2))
                        if rc == 0 and d == 1 and not c.early_seen:
                            c.early_seen = True
                            if st is not None:
                                st[3] = c.compared - 1
                        elif rc == 0 and d == 0 and c.compared >= k and not c.early_seen:
                            res["early_reject"] = 1
                            c.dropped = True
                            continue
                    S = level_score(c.combined, c.n, table(m1))
                    X = NEVER if S >= NEVER else min(max(S - 2048 * offset, 0), TOP)
                    if dc is not None:
                        dc["level"] = level_reached(S)
                        dc["combined"] = c.combined
                    if S > Ts:
                        record_match(si, c, it, 1, X)
                        res["stage"] = si
                        raise End(0)
                    if T > TOP and X > res["score"]:
                        record_match(si, c, it, 0, X)
                    if cancel is not None:
                        cancel_calls[0] += 1
                        if cancel_calls[0] >= cancel["after"]:
                            raise End(cancel["code"])
                    c.cursor += 1
                    if c.cursor < len(c.items):
                        continue
                    c.cursor = None
                    rc, d, threshold = verifier_decision(c.combined2, c.n, stage["reject"], table(m2))
                    if dc is not None:
                        dc["threshold"] = threshold
                    if (rc == 0 and not past_rejects(c, poor) and d == 0) or keep_next == 0:
                        c.dropped = True
                        continue
                    c.items = [x for x in c.items if has_part(x, si + 1)]
                    c.items.sort(key=lambda x: -x.score)
                    reject = stage["reject"]
                    if f_templates >= 0 or (poor and count > 1):
                        if reject <= 0:
                            base = 0
                        elif reject > 27 or level > 27:
                            base = NEVER
                        else:
                            base = LEVELS[reject]
                        cut = max(0, base - 2048 * (f_templates if f_templates >= 0 else 2))
                        while c.items and (level_score(c.items[-1].score, 1, table(m2)) < cut
                                           or len(c.items) > keep_next):
                            c.items.pop()
                    else:
                        while len(c.items) > keep_next:
                            c.items.pop()

            if all(c.dropped for c in cands):
                if si < 5:
                    diag[si]["ended"] = 1
                    diag[si]["decision"] = 0
                res["stage"] = si
                raise End(0)
            cands.sort(key=lambda x: -x.best[0])
            if si + 2 == len(stages):
                if f_fingers > 0:
                    keep_first(cands, f_fingers, False, None)
                if poor and poor_fingers > 0:
                    keep_first(cands, poor_fingers, False, si + 1)
                if fused_fingers > 0 and deepest_fuses():
                    keep_first(cands, fused_fingers, True, si + 1)
            elif si + 3 == len(stages) and poor and poor_fingers > 0 and poor_early > 0:
                # The poor touch's cut, one stage earlier as well: the place
                # is for the deepest stage, so only a finger with a template
                # that carries its part counts.
                keep_first(cands, poor_fingers, False, si + 2)
        return finish(0)
    except End as end:
        return finish(end.code)


# ------------------------------------------------------------ checks

def compare_case(case):
    name = case["name"]
    want, want_diag = identify(case)
    got = case["out"]
    for field in ("code", "decision", "score", "early_reject", "stage", "key", "template_index",
                  "candidate_index", "quality", "probe_width", "probe_height", "level", "has_probe"):
        expect(name, field, got[field], want[field])
    expect(name, "transform", tuple(got["transform"]) if got["transform"] else None, want["transform"])
    if isinstance(want["overlap"], tuple):
        reference = want["overlap"][1]
        # The library's clipping places crossing points on whole pixels,
        # rounding down: on these small areas up to about two percent.
        if not (got["overlap"] >= 0 and -3.0 <= got["overlap"] - reference <= 1.0):
            errors.append("%s: overlap %r, reference %.3f" % (name, got["overlap"], reference))
    else:
        expect(name, "overlap", got["overlap"], want["overlap"])
    expect(name, "statistics", got["stats"], want["stats"])
    expect(name, "diagnostics", got["diag"], want_diag)
    return want, want_diag


# What the named cases are there to show, checked on the reference's answer
# (which the library has just been compared with).
def named_expectations(name, case, want, want_diag):
    def must(what, cond):
        if not cond:
            errors.append("%s: %s" % (name, what))
    # The ranked cases: candidate 1 ranks first at the stage before the
    # last, then 0, then 2; only 0 passes the fused decision.
    ranked = {
        "fused_fingers_ordinary": ([1, 2], 0),
        "fused_fingers_all": ([0, 1, 2], 1),
        "poor_fingers_first": ([1], 0),
        "fused_fingers_first_empty": ([0], 1),
        "poor_fingers_first_empty": ([0], 0),
        "forced_fingers_first_empty": ([], 0),
        "past_reject": ([0, 1, 2], 1),
        "past_reject_fused_first": ([1], 0),
        "past_reject_without_part": ([1, 2], 0),
        "past_reject_early": ([0, 1, 2], 1),
    }
    if name in ranked:
        last = want_diag[len(case["stages"]) - 1]
        examined = [i for i in range(len(case["candidates"])) if last["cands"][i]["examined"]]
        must("reached the last stage", last["reached"] == 1)
        must("candidates compared at the last stage %r, expected %r" % (examined, ranked[name][0]),
             examined == ranked[name][0])
        must("decision %d, expected %d" % (want["decision"], ranked[name][1]), want["decision"] == ranked[name][1])
    # Cases of the fused evidence's breadth and a poor touch's cuts: the
    # decision, and the candidates compared at one stage (None: any) with the
    # most templates any of them compared there.
    chosen = {
        "evidence_top": (1, None),
        "evidence_top_one": (0, None),
        "evidence_top_best": (1, None),
        "evidence_top_poor": (0, None),
        "evidence_top_ties": (0, None),
        "evidence_top_after": (0, None),
        "evidence_pose_earlier": (1, None),
        "evidence_pose_deepest": (0, None),
        "poor_templates": (0, (1, [0, 1], 1)),
        "poor_templates_ordinary": (1, None),
        "poor_templates_deepest": (1, (1, [0, 1], 3)),
        "poor_early": (0, (1, [0], 3)),
        "poor_early_off": (1, (1, [0, 1, 2], 3)),
        "poor_early_ordinary": (1, None),
        "poor_early_first_empty": (1, (1, [1], 3)),
        "poor_early_first_short": (1, (1, [0, 1], 3)),
        "poor_early_four_stages": (1, (2, [1], 3)),
        "past_reject_off": (0, (2, [], 0)),
        "past_reject_no_fusion": (0, (2, [], 0)),
        "past_reject_deepest_unfused": (0, (2, [], 0)),
        "past_reject_early_off": (0, (2, [], 0)),
    }
    if name in chosen:
        decision, at = chosen[name]
        must("decision %d, expected %d" % (want["decision"], decision), want["decision"] == decision)
        if at is not None:
            si, examined, most = at
            cands = want_diag[si]["cands"][:len(case["candidates"])]
            got = [i for i, dc in enumerate(cands) if dc["examined"]]
            must("candidates compared at stage %d %r, expected %r" % (si, got, examined), got == examined)
            must("templates compared at stage %d up to %d, expected %d"
                 % (si, max(dc["compared"] for dc in cands), most),
                 max(dc["compared"] for dc in cands) == most)
    if name.startswith("level0"):
        must("level 0 accepts in the first stage", want["decision"] == 1 and want["stage"] == 0)
    elif name.startswith("level28"):
        must("level 28 decides nothing and reports a candidate",
             want["decision"] == 0 and want["has_probe"] and want["score"] > 0)
    elif name.startswith("level14"):
        must("level 14 ends with a code", want["code"] == 0)
    elif name == "first_stage_without_model":
        must("no model: nothing decided in stage 0, a later stage runs",
             any(s[1] > 0 for st in want["stats"] for s in st[1:2]))
    elif name == "early_reject":
        must("early reject flagged", want["early_reject"] == 1)
    elif name == "poor_probe":
        must("no early reject for a poor probe", want["early_reject"] == 0)
    elif name == "cancel_hook":
        must("cancel code returned", want["code"] == case["cancel"]["code"])
    elif name == "empty_candidate":
        must("empty candidate never compared", all(s[0] == 0 for s in want["stats"][0]))
    elif name == "all_dropped":
        must("all dropped: 0, no match", want["code"] == 0 and want["decision"] == 0)
    elif name == "features_over_128":
        must("over 128 features: 9", want["code"] == 9)
    elif name == "unreadable_candidate":
        must("unreadable candidate: 3", want["code"] == 3)
    elif name == "forced_pruning_fingers":
        must("only one candidate reaches the last stage",
             sum(1 for st in want["stats"] if st[len(case["stages"]) - 1][0] > 0) <= 1)
    elif name == "forced_pruning_templates":
        must("forced pruning cut templates",
             any(st[1][0] < st[0][0] for st in want["stats"]))


def level_scores_all(n, table):
    """level_score of every score 0..65535 at once (numpy), checked against
    the scalar transcription on a sample."""
    scores = np.arange(65536, dtype=np.int64)
    n = min(max(n, 1), 64)
    if n == 1:
        lo, hi, w = 0, 0, 0
    elif n == 64:
        lo, hi, w = 6, 6, 0
    else:
        base = 1 << (n.bit_length() - 1)
        lo = base.bit_length() - 1
        hi, w = lo + 1, (n - base) * 256 // base
    v = [0] + [(w * table[hi][k] + (256 - w) * table[lo][k]) // 256 for k in range(1, 28)]
    out = np.full(65536, TOP, dtype=np.int64)
    found = np.zeros(65536, dtype=bool)
    for k in range(1, 28):
        if v[k - 1] >= v[k]:
            continue
        m = ~found & (scores >= v[k - 1]) & (scores < v[k])
        out[m] = LEVELS[k - 1] + (LEVELS[k] - LEVELS[k - 1]) * (scores[m] - v[k - 1]) // (v[k] - v[k - 1])
        found |= m
    return out


MULTIPLIERS = (np.arange(65536, dtype=np.uint64) * np.uint64(0x9E3779B97F4A7C15) + np.uint64(1))


def checksum(values):
    with np.errstate(over="ignore"):
        return int((values.astype(np.uint64) * MULTIPLIERS).sum(dtype=np.uint64))


def check_scores(exe):
    out = subprocess.run([exe, "scores"], check=True, capture_output=True, text=True).stdout
    data = json.loads(out)
    sample = list(range(0, 65536, 997)) + [0, 1, 65535]
    for t, tbl in enumerate(data["tables"]):
        sample_t = sample + [c + d for row in tbl for c in row for d in (-1, 0, 1) if 0 <= c + d < 65536]
        for n in range(256):
            values = level_scores_all(n, tbl)
            for score in sample_t[::7] if n % 16 else sample_t:
                if values[score] != level_score(score, n, tbl):
                    errors.append("vectorised reference differs at %d of %d (table %d)" % (score, n, t))
                    break
            if checksum(values) != data["checksums"][t][n]:
                errors.append("level scores of %d templates (table %d) differ from the reference" % (n, t))
    expect("level score", "without a table", data["no_table"], 0)
    for n, row in enumerate(data["combined"]):
        for (b0, b1), got in zip(data["pairs"], row):
            want = combined_score(b0, b1, n)
            if got != want:
                errors.append("combined %d, %d of %d: %d, expected %d" % (b0, b1, n, got, want))
                break


def main():
    exe = sys.argv[1]
    check_scores(exe)
    out = subprocess.run([exe, "cases"], check=True, capture_output=True, text=True).stdout
    cases = [json.loads(line) for line in out.splitlines() if line.strip()]
    codes = {}
    for case in cases:
        want, want_diag = compare_case(case)
        named_expectations(case["name"], case, want, want_diag)
        codes[want["code"]] = codes.get(want["code"], 0) + 1
    print("%d cases, result codes %s" % (len(cases), sorted(codes.items())))
    decided = sum(1 for c in cases if c["out"]["decision"] == 1)
    print("%d matched" % decided)
    for e in errors[:40]:
        print(e if len(e) < 600 else e[:600] + " ...")
    if errors:
        print("%d mismatches" % len(errors))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

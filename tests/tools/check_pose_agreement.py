#!/usr/bin/env python3
"""Checks pose_agreement.py: which templates agree on the probe's place (the
same group, both stored with a place in it, within the radius and the angle,
the turn read across +-180 degrees, only the top templates by stage score,
the cluster of the highest summed score wherever it lies, the pose named),
worked out by hand from hand-made templates; and the program on a small
attempts and places file: each rule's rejects at the strictest point, and a
places file that is not one refused."""
import os
import subprocess
import sys
import tempfile

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools', 'diagnose')
SCRIPT = os.path.join(TOOLS, 'pose_agreement.py')
sys.path.insert(0, TOOLS)
import pose_agreement  # noqa: E402


def t(score, corr, group, linked, deepest, before=None):
    return (score, corr, group, linked, before if before is not None else deepest, deepest)


FAILURES = []


def expect(name, got, want):
    if got != want:
        FAILURES.append('%s: %r, want %r' % (name, got, want))


def features(templates, pose='deepest', top=5, radius=12.0, angle=15.0):
    return pose_agreement.agreement(templates, pose, top, radius, angle)


# The best one, one agreeing with it, and four that must not count: another
# group at the same place, one stored without a place, one turned away, one
# too far.
MIXED = [t(9000, 900, 0, True, (50, 50, 0)), t(8000, 800, 0, True, (55, 52, 3)), t(7000, 700, 1, True, (50, 50, 0)),
         t(6000, 600, 0, False, (50, 50, 0)), t(5000, 500, 0, True, (50, 50, 170)), t(4000, 400, 0, True, (80, 50, 0))]
expect('mixed, top 6', features(MIXED, top=6), dict(agree=2, cluster=2, cluster_sum=17000, cluster_corr=1700))
# Only the top 2 by score: still the pair; top 1: the best alone.
expect('mixed, top 1', features(MIXED, top=1), dict(agree=1, cluster=1, cluster_sum=9000, cluster_corr=900))
# The turn across +-180 degrees: 179 and -178 are 3 apart.
WRAP = [t(9000, 900, 0, True, (10, 10, 179)), t(8000, 800, 0, True, (12, 9, -178))]
expect('wrap', features(WRAP), dict(agree=2, cluster=2, cluster_sum=17000, cluster_corr=1700))
# The cluster of the highest sum lies elsewhere than the best one.
APART = [t(9000, 100, 0, True, (0, 0, 0)), t(8000, 200, 0, True, (60, 60, 10)), t(7000, 300, 0, True, (62, 58, 12)),
         t(6000, 400, 0, True, (58, 61, 8))]
expect('apart', features(APART), dict(agree=1, cluster=3, cluster_sum=21000, cluster_corr=900))
# Ties in score keep store order (the first of equals is the best); the
# pose named is the one read; a template without that pose does not count.
TIES = [t(5000, 100, 0, True, (0, 0, 0), before=(40, 40, 0)), t(5000, 200, 0, True, (40, 40, 0), before=(40, 41, 0)),
        t(4000, 300, 0, True, None, before=(41, 40, 0))]
expect('ties, deepest', features(TIES, top=2), dict(agree=1, cluster=1, cluster_sum=5000, cluster_corr=100))
expect('ties, before', features(TIES, pose='before'), dict(agree=3, cluster=3, cluster_sum=14000, cluster_corr=600))
expect('nothing placed', features([t(5000, 100, 255, False, None)]), dict(agree=0, cluster=0, cluster_sum=0,
                                                                          cluster_corr=0))

ATTEMPTS = ['probe,finger,kind,status,score',
            '1_5,1,genuine,ok,9000', '2_5,2,genuine,ok,3000', '3_5,3,genuine,capture_gate,-1',
            '1_6,2,impostor,ok,8000', '2_6,1,impostor,ok,2000', '3_6,1,impostor,ok,9500']
# 1_5 agrees three ways, 2_5 two, impostor 1_6 (high score) none, 2_6 two;
# 3_6 ends before the fused decision (no places line).
PLACES = ['probe,finger,kind,score,n,combined,templates',
          '1_5,1,genuine,9000,3,9000,9000:900:0:1:1:1:0:1:1:0;8000:800:0:1:2:2:0:2:2:0;7000:700:0:1:3:3:0:3:3:0',
          '2_5,2,genuine,3000,3,3000,3000:900:0:1:1:1:0:1:1:0;2000:800:0:1:2:2:0:2:2:0;1000:700:0:1:90:3:0:90:3:0',
          '1_6,2,impostor,8000,3,8000,8000:900:0:1:1:1:0:1:1:0;7000:800:0:1:90:2:0:90:2:0;6000:700:0:1:3:90:0:3:90:0',
          '2_6,1,impostor,2000,3,2000,2000:900:0:1:1:1:0:1:1:0;1000:800:0:1:2:2:0:2:2:0;500:700:1:1:3:3:0:3:3:0']
# rule -> genuine rejects at the strictest point (of 3; the capture gate's always)
EXPECTED = {
    'shipped score': 3,  # 3_6's 9500 rejects 9000 and 3000
    'shipped score, fused decision only': 2,  # 3_6 no longer counts; 8000 rejects 3000
    'cluster alone': 1,  # 2_5's cluster of 2 ties impostor 2_6's; its higher score breaks the tie
    'agree alone': 1,
    'shipped + cluster (real z)': 1,  # 2_5: -2/3 + 1 against 0 for both impostors
}
with tempfile.TemporaryDirectory() as tmp:
    attempts = os.path.join(tmp, 'attempts.csv')
    places = os.path.join(tmp, 'places.csv')
    with open(attempts, 'w') as f:
        f.write('\n'.join(ATTEMPTS) + '\n')
    with open(places, 'w') as f:
        f.write('\n'.join(PLACES) + '\n')
    r = subprocess.run([sys.executable, SCRIPT, '--attempts', attempts, '--places', places, '--top', '3'],
                       capture_output=True, text=True)
    if r.returncode != 0:
        FAILURES.append('the script failed: %s' % r.stderr)
    rows = {}
    for line in r.stdout.splitlines():
        cells = [c.strip() for c in line.strip('|').split('|')]
        if len(cells) == 3 and cells[0] in EXPECTED:
            rows[cells[0]] = int(cells[2].split('(')[1].rstrip(')'))
    for name, rejects in EXPECTED.items():
        expect(name, rows.get(name), rejects)
    with open(places, 'w') as f:
        f.write(PLACES[0] + '\n1_5,1,genuine,9000,1,9000,9000:900:0:1:1:1\n')
    r = subprocess.run([sys.executable, SCRIPT, '--attempts', attempts, '--places', places],
                       capture_output=True, text=True)
    if r.returncode == 0 or 'pose_agreement.py: ' not in r.stderr or 'Traceback' in r.stderr:
        FAILURES.append('a cell of 6 fields: exit %d, %r' % (r.returncode, r.stderr))

for f in FAILURES:
    print(f)
sys.exit(1 if FAILURES else 0)

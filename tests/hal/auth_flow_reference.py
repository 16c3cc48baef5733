#!/usr/bin/env python3
"""A plain transcription of the HAL's authentication flow (lock-out check,
capture step, identification, the retry and report rules of non-matches,
template updates), run over the scripts the C++ test wrote, and compared with
the trace the C++ flow left for each script.

Script file, one record per script:
    script <n>
    config <retry> <retry_times> <window> <continuous> <update_rule> <nowait>
    capture <rc> <advance_ms> <screen>        (in the order the captures take them)
    identify <rc> <result> <index> <fid> <stop>
    trace
    <one line per operation or message>
    end_script
The trace lines are the trusted-application operations ("count",
"begin <op>", "capture <style>", "identify", "update", "end", "sleep") and
the messages ("msg err 7", "msg acq 0", "msg auth <gid> <fid>"), in the order
they happened, then "failed <counter>".
"""
import sys

GID = 3
OPERATION = 99
LOCKOUT_ATTEMPTS = 50
LOCKOUT_MS = 30000
STOPPED = -2016
FINGER_LOST = -151
UNAVAILABLE = -2


class Flow:
    def __init__(self, config, captures, identifies):
        (self.retry_enabled, self.retry_times_cfg, self.window_enabled, self.continuous, self.update_rule,
         self.nowait) = config
        self.captures = list(captures)
        self.identifies = list(identifies)
        self.trace = []
        self.now = 1000000
        self.screen = 1
        self.stop = False
        self.failed = 0
        self.lock_base = 0
        # process-wide memory of the capture step and the flow
        self.extra_style = 0
        self.suppress_dirty = 0
        self.last_flags = 0
        self.last_match = None

    # -- the sensor and the trusted application as scripted ------------------
    def proxy_capture(self, style):
        self.trace.append("capture %d" % style)
        if self.stop or not self.captures:
            return STOPPED
        rc, advance, screen = self.captures.pop(0)
        self.now += advance
        self.screen = screen
        return rc

    def proxy_identify(self):
        self.trace.append("identify")
        if self.stop:
            return STOPPED, None
        if not self.identifies:
            return UNAVAILABLE, None
        rc, result, index, fid, stop = self.identifies.pop(0)
        if stop:
            self.stop = True
        return rc, (result, index, fid)

    def msg(self, text):
        self.trace.append("msg " + text)

    # -- the capture step ------------------------------------------------------
    def capture_step(self, style):
        rc = self.proxy_capture(style | self.extra_style)
        self.extra_style = 0
        if rc == 8:
            # not enrolling: the next capture waits for the finger to leave
            self.extra_style = 1
            if self.suppress_dirty == 0:
                self.msg("acq 3")
        elif rc == 0:
            self.msg("acq 0")
        elif rc == FINGER_LOST and style & 1:
            self.msg("acq 5")
        self.suppress_dirty = 0
        return rc

    # -- lock-out ----------------------------------------------------------------
    def locked_out(self):
        if self.failed < LOCKOUT_ATTEMPTS:
            return False
        elapsed = self.now - self.lock_base
        if 0 <= elapsed < LOCKOUT_MS:
            self.msg("err 7")
            return True
        self.failed = 0
        return False

    # -- reporting a non-match ---------------------------------------------------
    def report_unmatch(self):
        if self.screen == 0:
            self.msg("auth %d 0" % GID)
        elif self.last_flags & 8:
            self.msg("acq 3")
        elif self.last_flags & 4:
            self.msg("acq 1")
        elif self.last_flags & 1:
            self.msg("auth %d 0" % GID)
        self.suppress_dirty = 1
        self.failed += 1

    def run(self):
        if self.locked_out():
            return self.finish_trace()
        self.lock_base = self.now
        style = 2 if self.nowait else 3
        retry = self.retry_enabled
        window = self.window_enabled
        retry_times = self.retry_times_cfg if retry else 1
        self.trace.append("count")
        self.trace.append("begin %d" % OPERATION)
        attempts = unmatch = non_finger = 0
        pending = False
        window_active = False
        window_start = 0
        allow_update = True

        def new_series(next_style):
            nonlocal unmatch, non_finger, attempts, style
            unmatch = non_finger = attempts = 0
            style = next_style

        while True:
            rc = self.capture_step(style)
            if self.locked_out():
                break
            attempts += 1
            if rc == STOPPED:
                break
            if rc == UNAVAILABLE:
                self.msg("err 1")
                break
            if rc == FINGER_LOST:
                if retry and pending:
                    self.report_unmatch()
                    pending = False
                window_active = False
                new_series(2)
                continue
            if rc != 0:
                self.now += 20
                continue
            rc, answer = self.proxy_identify()
            if rc != 0:
                if rc != STOPPED:
                    self.msg("err 2")
                break
            result, index, fid = answer
            if result in (1, 2):
                if not self.stop:
                    self.msg("auth %d %d" % (GID, fid))
                    self.failed = 0
                first = self.last_match is None
                since = 0 if first else self.now - self.last_match
                self.last_match = self.now
                if result == 2:
                    allow_update = False
                elif self.update_rule and (first or since > 1000):
                    allow_update = True
                if allow_update:
                    self.trace.append("update")
                if not self.continuous:
                    break
                new_series(3)
                continue
            # no match
            flags = -index
            self.last_flags = flags
            if self.screen:
                flags &= ~2
            nf = 1 if flags & 2 else 0
            non_finger += nf
            ut = unmatch + (1 - nf)
            if not retry and nf == 0:
                report_now = True
                pending = False
            else:
                report_now = ut == retry_times and unmatch == ut - 1
                pending = bool(retry) and ut < retry_times and nf == 0
            if report_now and not self.stop:
                self.report_unmatch()
            if not retry:
                new_series(3)
            elif not report_now:
                if window and window_active and self.now - window_start >= 2001:
                    new_series(3)
                    window_active = False
                elif non_finger > 10:
                    new_series(3)
                else:
                    style = 0
                    unmatch = ut
            elif not window:
                new_series(3)
            else:
                window_active = True
                window_start = self.now
                unmatch = ut
        if not allow_update:
            self.now += 15
        self.trace.append("end")
        self.trace.append("sleep")
        return self.finish_trace()

    def finish_trace(self):
        self.trace.append("failed %d" % self.failed)
        return self.trace


def parse(path):
    scripts = []
    current = None
    in_trace = False
    with open(path) as f:
        for raw in f:
            line = raw.rstrip("\n")
            words = line.split()
            if not words:
                continue
            if words[0] == "script" and not in_trace:
                current = {"id": int(words[1]), "captures": [], "identifies": [], "trace": []}
            elif in_trace and line == "end_script":
                scripts.append(current)
                in_trace = False
            elif in_trace:
                current["trace"].append(line)
            elif words[0] == "config":
                current["config"] = tuple(int(w) for w in words[1:])
            elif words[0] == "capture":
                current["captures"].append(tuple(int(w) for w in words[1:]))
            elif words[0] == "identify":
                current["identifies"].append(tuple(int(w) for w in words[1:]))
            elif words[0] == "trace":
                in_trace = True
    return scripts


def main():
    scripts = parse(sys.argv[1])
    bad = 0
    lines = 0
    for s in scripts:
        expected = Flow(s["config"], s["captures"], s["identifies"]).run()
        lines += len(expected)
        if expected != s["trace"]:
            bad += 1
            if bad <= 3:
                for i, (e, g) in enumerate(zip(expected + ["<none>"] * len(s["trace"]),
                                               s["trace"] + ["<none>"] * len(expected))):
                    if e != g:
                        print("script %d differs at line %d: expected %r, the flow did %r" % (s["id"], i, e, g))
                        break
    print("%d scripts, %d trace lines, %d differ" % (len(scripts), lines, bad))
    return 1 if bad or not scripts else 0


if __name__ == "__main__":
    sys.exit(main())

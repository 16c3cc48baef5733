#!/usr/bin/env python3
"""Checks statistics lines against Python %-formatting of the same formats.

Usage: stats_check.py FILE < records.json
The JSON is a list of records (the fields of big_data_result); FILE must hold
exactly one line per record, in order.
"""
import json
import sys

MSG = {0: "Unreport", 1: "Match   ", 2: "Unmatch ", 3: "Error   "}
TYPES = {"A": "Authen", "a": "Authen", "D": "Delete", "d": "Delete", "E": "Enroll", "e": "Enroll"}


def expected_line(r):
    t = r["type"]
    if t in ("S", "s"):
        return "-" * 84 + "\n"
    msg = MSG.get(r["msg_index"], "Unknown ")
    s = "%s  \t %s  \t " % (r["timestamp"], TYPES.get(t, "unknown"))
    s += "fid:%8x \t " % r["fid"]
    if t in ("A", "a"):
        s += ("Result:%-4d \t Score:%-4d \t Quality:%-4d \t  RetryCnt:%-4d \t Msg:%s \t  FingerStatus:%d \t  "
              "esd_exception:%-4d \t ") % (r["result"], r["score"], r["quality"], r["retry_count"], msg,
                                           r["finger_status"], r["esd_exception"])
    elif t in ("E", "e"):
        s += "Cur   :%-4d \t Total:%-4d \t Quality:%-4d \t           %-4d \t     %s \t  esd_exception:%-4d \t " % (
            r["current"], r["total"], r["quality"], r["retry_count"], msg, r["esd_exception"])
    s += "Tplt_Size:%-6d \t Predict_Result:%-4d \t %s\n" % (r["template_size"], r["predict_result"], r["image_name"])
    return s


def main():
    records = json.load(sys.stdin)
    with open(sys.argv[1], "r", newline="") as f:
        lines = f.read().splitlines(keepends=True)
    if len(lines) != len(records):
        print("line count %d, records %d" % (len(lines), len(records)))
        return 1
    bad = 0
    for i, (got, r) in enumerate(zip(lines, records)):
        want = expected_line(r)
        if got != want:
            print("line %d differs:\n got  %r\n want %r" % (i, got, want))
            bad += 1
    if bad == 0:
        print("OK %d lines" % len(lines))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Decodes a recorded session of the HAL's command channel from the trusted
application's own request and reply layouts, independently of the HAL.

usage: channel_codec.py session.bin expect.json
       channel_codec.py --check-layout channel_layout_dump

session.bin holds, per command, a u32 size and the whole request area, then a
u32 size and the response (i32 status, u32 reply length, reply bytes).
expect.json lists per command the values the scenario asked for ("request"),
the status the HAL returned and what the HAL's parsers made of the reply
("parsed"). Every request must decode to the asked values with every other
byte of the request area zero; every reply must decode to the parsed values.

With --check-layout it compares its own tables of the records with what the
build's dump program prints of the shared layout header.
"""
import json
import struct
import subprocess
import sys

# The framing: request area, fp_cmd at byte 16, the largest payload the HAL
# sends; the response's reply starts at byte 8.
REQUEST_AREA = 0x6440
CMD_AT = 16
MAX_PAYLOAD = 25616
TOKEN_SIZE = 69
FIXED_PAYLOAD = 25612  # SET_AUTH_TOKEN_KEY and INJECT, whatever their data
BLOCK_PADDING = 4      # after the data of LOAD_TEMPLATE and SEND_BLOCK_TO_TA

# The records of the channel: size and fields (offset, width). Requests count
# from the command id word, replies from the reply word. Written from the
# application's command tables; --check-layout compares them with the
# build's own description of the wire.
RECORDS = {
    "fp_cmd_id_only": (4, {"id": (0, 4)}),
    "fp_cmd_set_active_group": (520, {"id": (0, 4), "gid": (4, 4), "path": (8, 512)}),
    "fp_cmd_remove": (12, {"id": (0, 4), "gid": (4, 4), "fid": (8, 4)}),
    "fp_cmd_wait_for_finger": (8, {"id": (0, 4), "mode": (4, 4)}),
    "fp_cmd_begin_authenticate": (16, {"id": (0, 4), "unused": (4, 4), "operation_id": (8, 8)}),
    "fp_cmd_get_rel_coords": (8, {"id": (0, 4), "flag": (4, 4)}),
    "fp_cmd_get_template_ids": (8, {"id": (0, 4), "n": (4, 4)}),
    "fp_cmd_set_property": (12, {"id": (0, 4), "tag": (4, 4), "value": (8, 4)}),
    "fp_cmd_get_subrect": (8, {"id": (0, 4), "index": (4, 4)}),
    "fp_cmd_authorize_enrol": (81, {"id": (0, 4), "token_length": (4, 4), "token": (8, 69), "unread": (77, 4)}),
    "fp_cmd_read_reg": (8, {"id": (0, 4), "reg": (4, 4)}),
    "fp_cmd_inject": (12, {"id": (0, 4), "index": (4, 4), "length": (8, 4)}),
    "fp_cmd_image_transfer": (8, {"id": (0, 4), "preprocess": (4, 4)}),
    "fp_cmd_debug_finger_detect": (8, {"id": (0, 4), "length": (4, 4)}),
    "fp_cmd_set_auth_token_key": (12, {"id": (0, 4), "unused": (4, 4), "key_length": (8, 4)}),
    "fp_cmd_block": (12, {"id": (0, 4), "total": (4, 4), "length": (8, 4)}),
    "fp_cmd_ta_feature_config": (12, {"id": (0, 4), "enrol_same_finger_detect": (4, 4),
                                      "enrol_same_area_detect": (8, 4)}),
    "fp_rsp_word": (4, {"word": (0, 4)}),
    "fp_rsp_result": (8, {"word": (0, 4), "result": (4, 4)}),
    "fp_rsp_get_authenticator_version": (8, {"word": (0, 4), "version": (4, 4)}),
    "fp_rsp_end_enroll": (8, {"word": (0, 4), "fid": (4, 4)}),
    "fp_rsp_get_template_count": (8, {"word": (0, 4), "count": (4, 4)}),
    "fp_rsp_get_template_size": (8, {"word": (0, 4), "size": (4, 4)}),
    "fp_rsp_update_template": (8, {"word": (0, 4), "updated": (4, 4)}),
    "fp_rsp_get_last_identify_id": (8, {"word": (0, 4), "fid": (4, 4)}),
    "fp_rsp_set_property": (8, {"word": (0, 4), "result": (4, 4)}),
    "fp_rsp_get_subrect_count": (8, {"word": (0, 4), "count": (4, 4)}),
    "fp_rsp_read_reg": (8, {"word": (0, 4), "value": (4, 4)}),
    "fp_rsp_send_block_to_ta": (8, {"word": (0, 4), "left": (4, 4)}),
    "fp_rsp_pre_enroll": (16, {"word": (0, 4), "zero": (4, 4), "challenge": (8, 8)}),
    "fp_rsp_get_template_db_id": (16, {"word": (0, 4), "zero": (4, 4), "authenticator_id": (8, 8)}),
    "fp_rsp_get_version": (68, {"word": (0, 4), "ta_version": (4, 32), "driver_version": (36, 32)}),
    "fp_tee_info": (220, {"word": (0, 4), "revision": (4, 4), "hw_id": (8, 4), "tee_storage": (12, 4),
                          "hw_auth": (16, 4), "config_name": (20, 64), "algo_version": (84, 64),
                          "build_id": (148, 64), "enrol_same_finger_detect": (212, 4),
                          "enrol_same_area_detect": (216, 4)}),
    "fp_rsp_enroll_img": (36, {"word": (0, 4), "zero": (4, 4), "data": (8, 28)}),
    "fp_rsp_store_template": (12, {"word": (0, 4), "zero": (4, 4), "size": (8, 4)}),
    "fp_rsp_get_enrolled_fids": (28, {"word": (0, 4), "fids": (4, 20), "count": (24, 4)}),
    "fp_rsp_get_template_ids": (8, {"word": (0, 4), "n": (4, 4)}),
    "fp_rsp_authenticate": (109, {"word": (0, 4), "identify": (4, 24), "fid": (28, 4), "token_length": (32, 4),
                                  "token": (36, 69), "zero": (105, 4)}),
    "fp_rsp_check_finger_present": (8, {"word": (0, 4), "zones": (4, 2), "zero": (6, 2)}),
    "fp_rsp_get_rel_coords": (16, {"word": (0, 4), "result": (4, 4), "x": (8, 4), "y": (12, 4)}),
    "fp_rsp_get_image_quality": (16, {"word": (0, 4), "coverage": (4, 4), "quality": (8, 4),
                                      "condition": (12, 4)}),
    "fp_rsp_get_subrect": (52, {"word": (0, 4), "rect": (4, 48)}),
    "fp_rsp_get_image_dimension": (16, {"word": (0, 4), "width": (4, 4), "height": (8, 4),
                                        "bits_per_pixel": (12, 4)}),
    "fp_rsp_store_split_bmp": (12, {"word": (0, 4), "left": (4, 4), "length": (8, 4)}),
    "fp_rsp_data": (8, {"word": (0, 4), "length": (4, 4)}),
    # Records inside the replies.
    "fp_lib_identify_data_t": (24, {"result": (0, 4), "score": (4, 4), "index": (8, 4), "reserved": (12, 4),
                                    "coverage": (16, 4), "quality": (20, 4)}),
    "fp_lib_enroll_data_t": (28, {"progress": (0, 4), "quality": (4, 4), "enroll_result": (8, 4),
                                  "current_count": (12, 4), "total_count": (16, 4), "reserved": (20, 4),
                                  "coverage": (24, 4)}),
    "hw_auth_token_t": (69, {"version": (0, 1), "challenge": (1, 8), "user_id": (9, 8),
                             "authenticator_id": (17, 8), "authenticator_type": (25, 4), "timestamp": (29, 8),
                             "hmac": (37, 32)}),
}

# Each command's request and reply record.
COMMANDS = {
    1: ("fp_cmd_id_only", "fp_rsp_word"),                       # INIT
    2: ("fp_cmd_id_only", "fp_rsp_word"),                       # DEINIT
    3: ("fp_cmd_set_active_group", "fp_rsp_word"),
    4: ("fp_cmd_id_only", "fp_rsp_pre_enroll"),
    5: ("fp_cmd_remove", "fp_rsp_word"),
    6: ("fp_cmd_id_only", "fp_rsp_store_template"),
    7: ("fp_cmd_wait_for_finger", "fp_rsp_word"),
    8: ("fp_cmd_id_only", "fp_rsp_check_finger_present"),
    9: ("fp_cmd_id_only", "fp_rsp_word"),                       # CAPTURE_IMAGE
    10: ("fp_cmd_id_only", "fp_rsp_word"),                      # START_ENROLL
    11: ("fp_cmd_id_only", "fp_rsp_enroll_img"),
    13: ("fp_cmd_begin_authenticate", "fp_rsp_word"),
    14: ("fp_cmd_id_only", "fp_rsp_authenticate"),
    15: ("fp_cmd_id_only", "fp_rsp_word"),                      # END_AUTHENTICATE
    16: ("fp_cmd_id_only", "fp_rsp_get_enrolled_fids"),
    17: ("fp_cmd_get_rel_coords", "fp_rsp_get_rel_coords"),
    18: ("fp_cmd_id_only", "fp_rsp_get_image_quality"),
    19: ("fp_cmd_get_template_ids", "fp_rsp_get_template_ids"),
    20: ("fp_cmd_set_property", "fp_rsp_set_property"),
    21: ("fp_cmd_id_only", "fp_rsp_get_subrect_count"),
    22: ("fp_cmd_get_subrect", "fp_rsp_get_subrect"),
    23: ("fp_cmd_id_only", "fp_rsp_get_image_dimension"),
    24: ("fp_cmd_id_only", "fp_rsp_word"),                      # CHECKBOARD_TEST
    25: ("fp_cmd_id_only", "fp_rsp_get_version"),
    26: ("fp_cmd_authorize_enrol", "fp_rsp_word"),
    27: ("fp_cmd_id_only", "fp_rsp_get_template_db_id"),
    28: ("fp_cmd_id_only", "fp_rsp_word"),                      # WAKEUP
    29: ("fp_cmd_id_only", "fp_rsp_get_last_identify_id"),
    30: ("fp_cmd_id_only", "fp_rsp_get_authenticator_version"),
    31: ("fp_cmd_read_reg", "fp_rsp_read_reg"),
    32: ("fp_cmd_id_only", "fp_tee_info"),
    33: ("fp_cmd_inject", "fp_rsp_word"),
    34: ("fp_cmd_id_only", "fp_rsp_end_enroll"),
    35: ("fp_cmd_id_only", "fp_rsp_get_template_size"),
    36: ("fp_cmd_block", "fp_rsp_result"),                      # LOAD_TEMPLATE
    37: ("fp_cmd_set_auth_token_key", "fp_rsp_result"),
    38: ("fp_cmd_image_transfer", "fp_rsp_store_split_bmp"),
    39: ("fp_cmd_id_only", "fp_rsp_update_template"),
    40: ("fp_cmd_id_only", "fp_rsp_get_template_count"),
    41: ("fp_cmd_ta_feature_config", "fp_rsp_word"),
    42: ("fp_cmd_image_transfer", "fp_rsp_data"),               # RETRIVE_IMAGE
    43: ("fp_cmd_debug_finger_detect", "fp_rsp_data"),
    44: ("fp_cmd_id_only", "fp_rsp_word"),                      # DEEP_SLEEP
    45: ("fp_cmd_id_only", "fp_rsp_data"),                      # DBG_FINGER_STATUS_VERFICAE
    46: ("fp_cmd_block", "fp_rsp_send_block_to_ta"),
}

CONSTANTS = {"request_area": REQUEST_AREA, "cmd_at": CMD_AT, "max_payload": MAX_PAYLOAD,
             "token_size": TOKEN_SIZE, "fixed_payload": FIXED_PAYLOAD, "block_padding": BLOCK_PADDING}


def size(record):
    return RECORDS[record][0]


def at(record, field):
    """Offset of a field in its record."""
    return RECORDS[record][1][field][0]


def req(cmd, field):
    """Frame offset of a request field of command `cmd`."""
    return CMD_AT + at(COMMANDS[cmd][0], field)


def rsp(cmd, field):
    """Reply offset of a reply field of command `cmd`."""
    return at(COMMANDS[cmd][1], field)


def check_layout(dump_program):
    """Compares the tables above with the build's description of the wire."""
    built = json.loads(subprocess.run([dump_program], check=True, capture_output=True, text=True).stdout)
    ours = {"records": {name: {"size": s, "fields": {f: list(v) for f, v in fields.items()}}
                        for name, (s, fields) in RECORDS.items()},
            "commands": {str(k): list(v) for k, v in COMMANDS.items()},
            "constants": CONSTANTS}
    problems = []
    for part in ("records", "commands", "constants"):
        for key in sorted(set(ours[part]) | set(built[part])):
            if ours[part].get(key) != built[part].get(key):
                problems.append("%s %s: codec %s, build %s" % (part, key, ours[part].get(key), built[part].get(key)))
    if problems:
        return "\n".join(problems)
    print("%d records and %d commands agree" % (len(RECORDS), len(COMMANDS)))
    return 0


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def i32(b, o):
    return struct.unpack_from("<i", b, o)[0]


class Request:
    """Reads fields of a request area by frame offset and remembers which
    bytes were read."""

    def __init__(self, area):
        self.area = area
        self.used = bytearray(len(area))
        self.mark(0, 8)  # payload length, sequence number
        self.mark(CMD_AT, 4)  # command id

    def mark(self, at, n):
        for i in range(at, at + n):
            self.used[i] = 1

    def u32(self, at):
        self.mark(at, 4)
        return u32(self.area, at)

    def i32(self, at):
        self.mark(at, 4)
        return i32(self.area, at)

    def u64(self, at):
        self.mark(at, 8)
        return struct.unpack_from("<Q", self.area, at)[0]

    def raw(self, at, n):
        self.mark(at, n)
        return self.area[at:at + n]

    def cstring(self, at, field):
        self.mark(at, field)
        text = self.area[at:at + field]
        end = text.find(b"\0")
        if end < 0:
            raise ValueError("folder field of %d bytes is not terminated" % field)
        return text[:end].decode()

    def stray(self):
        return [i for i, b in enumerate(self.area) if b != 0 and not self.used[i]]


# The request parameters of each command by frame offset, and the payload
# length the HAL sends.
def decode_request(r, cmd):
    f = {}
    record = COMMANDS[cmd][0]
    length = size(record)
    if cmd == 3:
        f["gid"] = r.i32(req(cmd, "gid"))
        f["folder"] = r.cstring(req(cmd, "path"), RECORDS[record][1]["path"][1])
    elif cmd == 5:
        f["gid"] = r.i32(req(cmd, "gid"))
        f["fid"] = r.u32(req(cmd, "fid"))
    elif cmd == 7:
        f["mode"] = r.u32(req(cmd, "mode"))
    elif cmd == 13:
        f["operation_id"] = r.u64(req(cmd, "operation_id"))
    elif cmd == 17:
        f["flag"] = r.u32(req(cmd, "flag"))
    elif cmd in (38, 42):
        f["flag"] = r.u32(req(cmd, "preprocess"))
    elif cmd == 31:
        f["reg"] = r.u32(req(cmd, "reg"))
    elif cmd == 19:
        f["n"] = r.u32(req(cmd, "n"))
    elif cmd == 20:
        f["tag"] = r.u32(req(cmd, "tag"))
        f["value"] = r.u32(req(cmd, "value"))
    elif cmd == 22:
        f["index"] = r.u32(req(cmd, "index"))
    elif cmd == 26:
        if r.u32(req(cmd, "token_length")) != TOKEN_SIZE:
            raise ValueError("token length word is not %d" % TOKEN_SIZE)
        f["token"] = r.raw(req(cmd, "token"), TOKEN_SIZE).hex()
    elif cmd == 33:
        f["index"] = r.u32(req(cmd, "index"))
        f["length"] = r.u32(req(cmd, "length"))
        f["image"] = r.raw(CMD_AT + length, f["length"]).hex()
        length = FIXED_PAYLOAD
    elif cmd in (36, 46):
        f["total"] = r.u32(req(cmd, "total"))
        f["n"] = r.u32(req(cmd, "length"))
        data = r.raw(CMD_AT + length, f["n"])
        if cmd == 46:
            f["data"] = data.hex()
        length += f["n"] + BLOCK_PADDING
    elif cmd == 37:
        r.u32(req(cmd, "unused"))  # not read by the application
        f["key_length"] = r.u32(req(cmd, "key_length"))
        f["key"] = r.raw(CMD_AT + length, f["key_length"]).hex()
        length = FIXED_PAYLOAD
    elif cmd == 41:
        f["same_finger"] = r.u32(req(cmd, "enrol_same_finger_detect"))
        f["same_area"] = r.u32(req(cmd, "enrol_same_area_detect"))
    elif cmd == 43:
        f["length"] = r.u32(req(cmd, "length"))
        f["data"] = r.raw(CMD_AT + length, f["length"]).hex()
        length += f["length"]
    elif record != "fp_cmd_id_only":
        raise ValueError("no scenario sends command %d" % cmd)
    return f, length


def ints(reply, record, field, inner):
    """The i32 fields of the record `inner` that sits at `field`."""
    base = at(record, field)
    return {name: i32(reply, base + offset) for name, (offset, _) in RECORDS[inner][1].items()}


def reply_fields(cmd, reply):
    """The fields of a reply by reply offset (the reply word at 0)."""
    n = len(reply)
    if n >= 4 and u32(reply, 0) != (0x80000000 | cmd):
        raise ValueError("reply word 0x%08x for command %d" % (u32(reply, 0), cmd))
    f = {}
    record = COMMANDS[cmd][1]
    if cmd in (37, 20):
        f["result"] = u32(reply, rsp(cmd, "result"))
    elif cmd == 34:
        f["result"] = u32(reply, rsp(cmd, "fid"))
    elif cmd == 46:
        f["result"] = u32(reply, rsp(cmd, "left"))
    elif cmd == 4:
        f["challenge"] = struct.unpack_from("<Q", reply, rsp(cmd, "challenge"))[0]
    elif cmd == 8:
        zones = struct.unpack_from("<h", reply, rsp(cmd, "zones"))[0]
        f["finger_down"] = 0 if zones > 6 else 11
        f["finger_up"] = 0 if zones == 0 else 11
    elif cmd == 11:
        d = ints(reply, record, "data", "fp_lib_enroll_data_t")
        for key, name in (("progress", "progress"), ("quality", "quality"), ("enroll_result", "enroll_result"),
                          ("current", "current_count"), ("total", "total_count"), ("coverage", "coverage")):
            f[key] = d[name]
    elif cmd == 14:
        d = ints(reply, record, "identify", "fp_lib_identify_data_t")
        for key in ("result", "score", "index", "coverage", "quality"):
            f[key] = d[key]
        f["fid"] = u32(reply, rsp(cmd, "fid"))
        length = u32(reply, rsp(cmd, "token_length"))
        token = reply[rsp(cmd, "token"):rsp(cmd, "token") + min(length, TOKEN_SIZE)]
        f["token"] = (token + bytes(TOKEN_SIZE - len(token))).hex()
    elif cmd == 16:
        count = RECORDS[record][1]["fids"][1] // 4
        f["fids"] = list(struct.unpack_from("<%di" % count, reply, rsp(cmd, "fids")))
        f["count"] = i32(reply, rsp(cmd, "count"))
    elif cmd == 19:
        f["n"] = u32(reply, rsp(cmd, "n"))
        ids = list(struct.unpack_from("<%di" % f["n"], reply, size(record)))
        f["ids"] = ids + [0] * (62 - len(ids))
    elif cmd == 17:
        f["result"], f["x"], f["y"] = (i32(reply, rsp(cmd, k)) for k in ("result", "x", "y"))
    elif cmd == 18:
        f["coverage"], f["quality"], f["condition"] = (u32(reply, rsp(cmd, k))
                                                       for k in ("coverage", "quality", "condition"))
    elif cmd == 23:
        f["width"], f["height"] = (i32(reply, rsp(cmd, k)) for k in ("width", "height"))
    elif cmd == 32:
        f["revision"], f["hwid"] = (u32(reply, rsp(cmd, k)) for k in ("revision", "hw_id"))
        offset, width = RECORDS[record][1]["build_id"]
        f["build_id"] = reply[offset:offset + width].split(b"\0")[0].decode()
    elif cmd == 38:
        f["left"], f["length"] = (u32(reply, rsp(cmd, k)) for k in ("left", "length"))
        f["data"] = reply[size(record):size(record) + f["length"]].hex()
        if size(record) + f["length"] > n:
            raise ValueError("chunk runs past the reply")
    elif cmd == 22:
        count = RECORDS[record][1]["rect"][1] // 4
        f["rect"] = list(struct.unpack_from("<%di" % count, reply, rsp(cmd, "rect")))
    elif cmd == 43:
        f["length"] = u32(reply, rsp(cmd, "length"))
    return f


def main():
    if sys.argv[1] == "--check-layout":
        return check_layout(sys.argv[2])
    blob = open(sys.argv[1], "rb").read()
    expect = json.load(open(sys.argv[2]))
    records = []
    at = 0
    while at < len(blob):
        size = u32(blob, at)
        records.append(blob[at + 4:at + 4 + size])
        at += 4 + size
    if len(records) != 2 * len(expect):
        return "%d records for %d commands" % (len(records), len(expect))
    problems = []
    sequence = None
    for k, want in enumerate(expect):
        area, response = records[2 * k], records[2 * k + 1]
        asked = dict(want["request"])
        cmd = asked.pop("cmd")
        where = "command %d (id %d)" % (k, cmd)
        try:
            if len(area) != REQUEST_AREA:
                raise ValueError("request area of %d bytes" % len(area))
            r = Request(area)
            declared = u32(area, 0)
            seq = u32(area, 4)
            if sequence is not None and seq != (0 if sequence > 100000 else sequence + 1):
                raise ValueError("sequence %d after %d" % (seq, sequence))
            sequence = seq
            if u32(area, CMD_AT) != cmd:
                raise ValueError("command id %d" % u32(area, CMD_AT))
            fields, size = decode_request(r, cmd)
            if declared != size or declared > MAX_PAYLOAD:
                raise ValueError("payload length %d, layout gives %d" % (declared, size))
            if fields != asked:
                raise ValueError("request decodes to %s, asked %s" % (fields, asked))
            stray = r.stray()
            if stray:
                raise ValueError("non-zero bytes outside the fields at %s" % stray[:8])
            status = i32(response, 0)
            if status != want["status"]:
                raise ValueError("status %d, HAL returned %d" % (status, want["status"]))
            reply = response[8:8 + u32(response, 4)]
            decoded = reply_fields(cmd, reply)
            parsed = dict(want["parsed"])
            if cmd == 32:
                # The HAL accepts the application only with its own build identifier.
                decoded["check"] = 0 if decoded["build_id"] == parsed["build_id"] else -5
            for key, value in parsed.items():
                if decoded.get(key) != value:
                    raise ValueError("reply field %s decodes to %r, HAL parsed %r" % (key, decoded.get(key), value))
        except (ValueError, struct.error) as e:
            problems.append("%s: %s" % (where, e))
    if problems:
        return "\n".join(problems)
    print("%d commands decoded" % len(expect))
    return 0


if __name__ == "__main__":
    sys.exit(main())

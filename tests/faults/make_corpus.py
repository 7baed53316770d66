#!/usr/bin/env python3
"""Writes the reply fuzzer's seed corpus: real replies of a Modbus slave to
this master (valid, exception, truncated, late, damaged), in the record
format of reply_script.h. Run from anywhere; rewrites tests/faults/corpus."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def crc(frame):
    c = 0xFFFF
    for b in frame:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
    return bytes(frame) + bytes([c & 0xFF, c >> 8])


ON = crc([1, 1, 1, 1])
OFF = crc([1, 1, 1, 0])
ECHO = crc([1, 0x10, 0, 0, 0, 2])
TURNAROUND = 12  # 3 ms in quarter milliseconds


def reply(data, gap=TURNAROUND, spontaneous=False, error=False):
    head = len(data) | (0x80 if spontaneous else 0) | (0x40 if error else 0)
    return bytes([gap, head]) + bytes(data)


def late(ms):
    return 0x80 + ms // 2


SEEDS = {
    "coil-on": [reply(ON), reply(ECHO)] * 5,
    "on-off-on": [reply(ON), reply(ECHO), reply(OFF), reply(ECHO), reply(OFF), reply(OFF), reply(ON), reply(ON),
                  reply(ECHO)],
    "exceptions": [reply(crc([1, 0x81, 2])), reply(crc([1, 0x90, 4])), reply(ON), reply(ECHO),
                   reply(crc([1, 0x81, 6]))],
    "truncated": [reply(ON[:3]), reply(ON), reply(ECHO[:4]), reply(OFF[:5]), reply(ON), reply(ECHO)],
    "late": [reply(ON, gap=late(120)), reply(ON), reply(ECHO, gap=late(160)), reply(ON), reply(ECHO)],
    "bad-crc": [reply(ON[:5] + bytes([ON[5] ^ 1])), reply(ON), reply(ECHO)],
    "other-address": [reply(crc([2, 1, 1, 1])), reply(crc([2, 0x81, 1])), reply(ON), reply(ECHO)],
    "framing-and-break": [reply(ON[:2]), reply(ON[2:3], gap=0, spontaneous=True, error=True),
                          reply(ON[3:], gap=0, spontaneous=True), reply(b"\x00", error=True), reply(ON), reply(ECHO)],
    "overflow-burst": [reply(ON), reply(ECHO + bytes(range(0x30, 0x30 + 40))), reply(ON), reply(ECHO)],
    "split-at-20ms": [reply(ON[:3]), reply(ON[3:], gap=80, spontaneous=True), reply(ON[:3]),
                      reply(ON[3:], gap=79, spontaneous=True), reply(ON), reply(ECHO)],
    # Counted from the end of the write's echo: lands about when the next
    # poll goes out.
    "reply-during-request": [reply(ON), reply(ECHO)] + [reply(b"", gap=late(254), spontaneous=True)] * 3 +
                            [reply(ON, gap=late(52), spontaneous=True), reply(OFF), reply(ECHO)],
}


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, records in SEEDS.items():
        data = b"".join(records)
        assert all(len(r) - 2 <= 0x3F for r in records), name
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()

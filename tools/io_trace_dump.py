#!/usr/bin/env python3
"""Decodes an I/O trace file (written when OV_IO_TRACE names a file) into one
line per record:

    <ms> <thread> <kind> field=value ... [data=<hex>]

Kinds: start, s, r, rd, w, wd, ar, ard, aw, awd, fs, fsd, ds, dsd, sl, sld,
o, c, cd, gr, agr, gl, other_a, other_b, stop. Text and names print as
Python string literals. A truncated last record is reported and ends the
output with exit status 1.

usage: io_trace_dump.py trace-file
"""
import struct
import sys

NAMES = {
    0: "start", 0x1: "s", 0x2: "r", 0x4: "rd", 0x8: "w", 0x10: "wd", 0x20: "ar",
    0x40: "ard", 0x80: "aw", 0x100: "awd", 0x200: "fs", 0x400: "fsd", 0x800: "ds",
    0x1000: "dsd", 0x2000: "sl", 0x4000: "sld", 0x8000: "o", 0x10000: "c",
    0x20000: "cd", 0x40000: "gr", 0x80000: "agr", 0x200000: "gl",
    0x400000: "other_a", 0x800000: "other_b", 0x80000000: "stop",
}
REQUEST = {0x2, 0x8, 0x20, 0x80, 0x40000}
DONE = {0x4, 0x10, 0x40, 0x100}


class Truncated(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise Truncated()
        b = self.data[self.at:self.at + n]
        self.at += n
        return b

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def s32(self):
        return struct.unpack("<i", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]


def record(r):
    ms, tid, kind = r.u32(), r.u32(), r.u32()
    f = []
    data = None
    if kind == 0:
        f += [("time", r.u64())]
        n = r.u32()
        f += [("options", repr(r.take(n).decode("latin-1")))]
    elif kind == 0x1:
        n = r.u32()
        f += [("text", repr(r.take(n).decode("latin-1")))]
    elif kind in REQUEST:
        f += [("fd", r.u32()), ("addr", "0x%x" % r.u64()), ("len", r.u32()), ("off", r.u64())]
        data = r.take(r.u32())
    elif kind in DONE:
        f += [("count", r.s32()), ("error", r.u32())]
        data = r.take(r.u32())
    elif kind == 0x80000:
        f += [("fd", r.u32()), ("word", r.u64()), ("addr", "0x%x" % r.u64()),
              ("len", r.u32()), ("off", r.u64())]
        data = r.take(r.u32())
    elif kind in (0x200, 0x800, 0x10000):
        f += [("fd", r.u32())]
    elif kind in (0x400, 0x1000, 0x20000):
        f += [("fd", r.u32()), ("result", r.s32())]
    elif kind == 0x2000 or kind == 0x200000:
        f += [("fd", r.u32()), ("length", r.u64())]
    elif kind == 0x4000:
        f += [("result", r.s32()), ("errno", r.u32())]
    elif kind == 0x8000:
        n = r.u32()
        f += [("name", repr(r.take(n).decode("latin-1"))), ("fd", r.u32()), ("flags", "0x%x" % r.u32())]
    elif kind == 0x400000:
        f += [("a", r.u32()), ("b", r.u32())]
    elif kind == 0x800000:
        f += [("a", r.u64()), ("b", r.u32()), ("c", r.u32())]
    elif kind == 0x80000000:
        f += [("time", r.u64())]
    else:
        raise ValueError("unknown record kind 0x%x at offset %d" % (kind, r.at - 4))
    parts = ["%d" % ms, "%d" % tid, NAMES[kind]] + ["%s=%s" % kv for kv in f]
    if data is not None:
        parts.append("data=" + data.hex())
    return " ".join(parts)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as fh:
        r = Reader(fh.read())
    out = sys.stdout
    while r.at < len(r.data):
        start = r.at
        try:
            out.write(record(r) + "\n")
        except Truncated:
            out.write("truncated record at offset %d\n" % start)
            sys.exit(1)
        except ValueError as e:
            out.write("%s\n" % e)
            sys.exit(1)


if __name__ == "__main__":
    main()

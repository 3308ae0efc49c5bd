// An independent reader of archive device files, in Python: given a file
// listing device file paths (one a line) and an output path, it checks the
// fixed fields of every record and prints each record's fields (a
// store recorded only with its subkind), each
// file's pages as one CRC-32 over its runs, and the bytes left after the
// end store record. Shared by the archive tests of the log and the backup
// and restore tests of recovery.
#pragma once

// Reads the device file of an archive independently and prints what it
// holds: every record's fields, each file's pages as one CRC-32 over the
// runs, the end record.
inline constexpr char kArchiveDecoder[] = R"PY(
import struct, sys, zlib
M1 = b"Kelmar Begin/End-of-Store Record ......."
def text(b): return b.split(b"\0", 1)[0].decode()
out = open(sys.argv[2], "w")
for path in open(sys.argv[1]).read().splitlines():
    d = open(path, "rb").read()
    h = d[:1184]
    assert struct.unpack_from("<I", h, 128)[0] == 1 and text(h[140:145]) == "Othr"
    out.write("header %s %s %s %s %s %s\n" % (text(h[0:32]), text(h[32:40]), text(h[132:140]), text(h[145:148]), text(h[148:156]), text(h[156:1180])))
    p = d[1184:1272]
    ps, total, count, w13 = struct.unpack_from("<QQII", p, 64)
    out.write("plan %s %d %d %d\n" % (text(p[0:32]), ps, total, count))
    at = 1272
    files = []
    for i in range(count):
        r = d[at:at + 1192]; at += 1192
        pages, index, role, sub, extra = struct.unpack_from("<QIIII", r, 1168)
        assert r[1152:1168] == b"\0" * 16 and extra == 0
        assert (role == 1 and sub == 0) or (role == 2 and 1 <= sub <= 3 and pages == 0)
        files.append((index, pages, role))
        out.write("file %s %s %d %d %d%s\n" % (text(r[0:128]), text(r[128:1152]), pages, index, role,
                                                " %d" % sub if role == 2 else ""))
    s = d[at:at + 128]; at += 128
    assert s[:40] == M1 and s[72] == 0
    out.write("begin %s %d\n" % (text(s[40:72]), s[74]))
    for index, pages, role in files:
        if role != 1: continue
        crc = 0; n = 0
        while True:
            page = d[at:at + ps]
            if index == 13 and n >= pages and page[:40] == M1: break
            if index != 13 and n == pages: break
            crc = zlib.crc32(page, crc); at += ps; n += 1
        out.write("pages %d %d %d\n" % (index, n, crc))
    e = d[at:at + ps]
    assert e[:40] == M1 and e[72] == 1 and e[128:] == b"\0" * (ps - 128)
    at += ps
    out.write("end %d\n" % (len(d) - at))
)PY";

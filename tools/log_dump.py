#!/usr/bin/env python3
"""Decodes a transaction log file byte by byte: the header page, every log
page (its disk form undone, its CRC-32 trailer checked) and the stream of
records those pages carry, one line each.

    log_dump.py [--pages] [--checksums] [--positions] LOGFILE

Output lines:
    header page_size=P pages=N start=S first_mark=M second_mark=M checkpoint=C option=0|1 crc=ok
    page I used=U flags=F crc=ok|bad|none          (with --pages)
    [@POSITION ]OPCODE_NAME key=value ...             one per record
    end torn|clean|damaged

The table definitions met in the stream give the columns, domains and log
keys that row records are read with; the domain widths come from the
engine's value table (engine/values/value_tables.txt). A record the tool
cannot decode, bytes left in a page past the last record, or a damaged page
followed by intact ones make it exit 2 after printing what it could read.
"""
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
VALUE_TABLES = os.path.join(HERE, "..", "engine", "values", "value_tables.txt")
OPCODES = os.path.join(HERE, "..", "engine", "log", "log_opcodes.txt")
STRING_CLASSES = {12, 13, 14, 15, 20, 21}


class Fail(Exception):
    pass


class Cut(Fail):
    """A record that the end of the readable pages cuts off."""


def load_tables():
    widths, domain_class = {}, {}
    for line in open(VALUE_TABLES, encoding="utf-8"):
        f = line.split()
        if not f or f[0].startswith("#"):
            continue
        if f[0] == "class":
            widths[int(f[1])] = int(f[6])
        elif f[0] == "domain":
            domain_class[int(f[1])] = int(f[2])
    names = {}
    for line in open(OPCODES, encoding="utf-8"):
        if not line.strip() or line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        code, name = f[0], f[-1]
        names[int(code)] = name.replace(" ", "_").replace(",", "").replace("-", "_")
    return widths, domain_class, names


WIDTHS, DOMAIN_CLASS, OPNAMES = load_tables()


def page_crc_ok(raw, page_size):
    return zlib.crc32(raw[:page_size - 4]) & 0xFFFFFFFF == struct.unpack_from("<I", raw, page_size - 4)[0]


def plain_page(raw, index, page_size):
    """The cache form of a page read from disk (bytes [8, 24) swapped back)."""
    p = bytearray(raw)
    if index != 0:
        a = p[8:24]
        p[8:24] = p[page_size - 20:page_size - 4]
        p[page_size - 20:page_size - 4] = a
    return bytes(p)


class Stream:
    """The log bytes of the readable pages, with the position of each byte."""

    def __init__(self, chunks):
        self.data = b"".join(c[1] for c in chunks)
        self.starts = []  # (offset in data, log position)
        at = 0
        for pos, body in chunks:
            self.starts.append((at, pos))
            at += len(body)
        self.at = 0

    def position(self):
        best = None
        for off, pos in self.starts:
            if off <= self.at:
                best = pos + (self.at - off)
        return best

    def take(self, n):
        if self.at + n > len(self.data):
            raise Cut("record runs past the end of the log")
        b = self.data[self.at:self.at + n]
        self.at += n
        return b

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def short_name(self):
        b = self.u8()
        n = b & 0x7F or 128
        return ("q" if b & 0x80 else "") + "'" + self.take(n).decode("latin-1") + "'"

    def value(self, domain):
        c = DOMAIN_CLASS.get(domain)
        if c is None:
            raise Fail("unknown domain %d" % domain)
        if c == 9:
            n = self.u8()
            return "dec:" + self.take(n + 1).hex()
        if c in STRING_CLASSES:
            n = self.u8()
            if n == 255:
                n = self.u32()
            return "x'" + self.take(n).hex() + "'"
        w = WIDTHS[c]
        b = self.take(w)
        if c in (5, 3, 2, 1):
            return str(int.from_bytes(b, "little", signed=c in (3, 5)))
        if c in (7,):
            return str(int.from_bytes(b, "little", signed=True))
        if c in (4, 6, 8):
            return str(int.from_bytes(b, "little"))
        return "b:" + b.hex()

    def text_value(self):
        return self.value(15)

    def text(self):
        n = self.u8()
        if n == 255:
            n = self.u32()
        return repr(self.take(n).decode("latin-1"))

    def short_string(self):
        return repr(self.take(self.u8()).decode("latin-1"))

    def long_string(self):
        return repr(self.take(self.u16()).decode("latin-1"))


class Table:
    def __init__(self, tid):
        self.id = tid
        self.columns = []  # (name, domain, max, nullable, number)
        self.key = []
        self.articles = []  # (publication, has_subscribe)
        self.replicated = False

    def full_row(self):
        return not self.key or bool(self.articles) or self.replicated


def read_row_image(s, t):
    nullable = sum(1 for c in t.columns if c[3])
    bitmap = s.take((nullable + 7) // 8)
    out, bit = [], 0
    for c in t.columns:
        if c[3]:
            present = bitmap[bit // 8] & (0x80 >> (bit % 8))
            bit += 1
            if not present:
                out.append("NULL")
                continue
        out.append(s.value(c[1]))
    return "[" + ",".join(out) + "]"


def read_key(s, t):
    if t.full_row():
        return "image=" + read_row_image(s, t)
    vals = []
    for number in t.key:
        col = next(c for c in t.columns if c[4] == number)
        vals.append(s.value(col[1]))
    return "key=[" + ",".join(vals) + "]"


def read_articles(s, t, update):
    states = []
    for pub, has_sub in t.articles:
        st = s.u8()
        if st > 4 or (not update and st > 1):
            raise Fail("article state %d" % st)
        vals = []
        if has_sub:
            count = {0: 0, 1: 1, 2: 1, 3: 1, 4: 2}[st]
            vals = [s.value(16) for _ in range(count)]
        states.append("%d:%d%s" % (pub, st, "(" + ",".join(vals) + ")" if vals else ""))
    return " articles=[" + ",".join(states) + "]" if t.articles else ""


def read_event(s, fields):
    year, month, day, hour, minute, second, micro = struct.unpack("<HBBBBBI", s.take(11))
    fields.append("time=%04d-%02d-%02dT%02d:%02d:%02d.%06d" % (year, month, day, hour, minute, second, micro))
    etype = s.u16()
    fields.append("type=%d" % etype)
    if etype > 10:
        raise Fail("event type %d is not replayed" % etype)
    if etype in (1, 4, 5, 6, 7, 9):
        fields.append("byte=%d" % s.u8())
    count = {5: 3, 6: 1, 9: 1, 7: 3, 0: 1, 2: 1, 3: 1, 8: 1, 10: 1}.get(etype, 0)
    if count:
        fields.append("texts=[" + ",".join(s.long_string() for _ in range(count)) + "]")


def decode_records(s, out, show_positions):
    tables = {}
    procedures = {}
    cur_table, cur_conn = None, None
    while s.at < len(s.data):
        pos = s.position()
        h = s.u8()
        op = h & 0x3F
        if not h & 0x40:
            cur_table = s.u32()
        if not h & 0x80:
            cur_conn = s.u16()
        name = OPNAMES.get(op, "op%d" % op)
        fields = []
        has_table = op in (0, 1, 2, 3, 14, 23, 28, 32) or (op == 40 and s.at + 10 < len(s.data) and s.data[s.at + 10] == 0)
        if has_table:
            fields.append("table=%d" % cur_table)
        if op not in (10, 48):
            fields.append("conn=%s" % cur_conn)
        if op == 0:
            t = Table(cur_table)
            fields.append("owner=" + s.short_name())
            fields.append("name=" + s.short_name())
            n = s.u32()
            cols = []
            for i in range(n):
                cname = s.short_name()
                domain, maxlen, nullable = s.u16(), s.u32(), s.u8()
                t.columns.append((cname, domain, maxlen, nullable, i))
                cols.append("%s:%d:%d:%s" % (cname, domain, maxlen, "null" if nullable else "notnull"))
            fields.append("columns=[" + ",".join(cols) + "]")
            k = s.u32()
            t.key = [s.u32() for _ in range(k)]
            fields.append("key=%s" % t.key)
            arts = []
            while True:
                pub = s.u32()
                if pub == 0xFFFFFFFF:
                    break
                where = s.text_value() if s.u8() else None
                sub = s.text_value() if s.u8() else None
                acols = []
                while True:
                    c = s.u32()
                    if c == 0xFFFFFFFF:
                        break
                    acols.append(c)
                t.articles.append((pub, sub is not None))
                arts.append("%d:%s:%s:%s" % (pub, where, sub, acols))
            if arts:
                fields.append("articles=[" + ",".join(arts) + "]")
            tables[cur_table] = t
        elif op in (1, 2, 3, 14, 28, 32):
            t = tables.get(cur_table)
            if t is None:
                raise Fail("row record of table %d before its definition" % cur_table)
            fields_s = read_articles(s, t, op in (2, 14, 28, 32))
            if op == 1:
                fields.append("row=" + read_row_image(s, t))
            elif op == 14:
                fields.append("image=" + read_row_image(s, t))
            else:
                fields.append(read_key(s, t))
            if op in (2, 14, 28):
                ents = []
                while True:
                    d = s.u16()
                    number = d & 0x1FFF
                    if not d & 0x2000:
                        raise Fail("update entry without bit 13")
                    col = next((c for c in t.columns if c[4] == number), None)
                    if col is None:
                        raise Fail("update entry for unknown column %d" % number)
                    ents.append("%d=%s" % (number, "NULL" if d & 0x4000 else s.value(col[1])))
                    if d & 0x8000:
                        break
                fields.append("set=[" + ",".join(ents) + "]")
            if fields_s:
                fields.append(fields_s.strip())
        elif op == 40:
            one, where, kind, oid = s.u16(), s.u64(), s.u8(), s.u32()
            if one != 1:
                raise Fail("definition reference first field %d" % one)
            fields.append("definition=%d kind=%d id=%d" % (where, kind, oid))
        elif op == 23:
            t = tables.get(cur_table)
            if t:
                t.replicated = True
        elif op in (8,):
            fields.append("user=" + s.short_name())
            fields.append("minute=%d" % s.u32())
        elif op == 47:
            fields.append("user=" + s.short_name())
        elif op in (9, 10, 48):
            fields.append("minute=%d" % s.u32())
        elif op == 49:
            fields.append("user=" + s.short_name())
            fields.append("begin=%d" % s.u64())
        elif op in (5, 17):
            fields.append("count=%d" % s.u32())
        elif op == 33:
            n = s.u8()
            fields.append("data=" + s.take(n).hex())
        elif op in (4, 13, 36):
            fields.append("user=" + s.short_name())
            fields.append("text=" + s.text())
            zero, f1, f2, f3 = s.take(4)
            if zero != 0:
                raise Fail("statement record byte %d" % zero)
            fields.append("flags=%d,%d,%d" % (f1, f2, f3))
        elif op in (12, 50):
            fields.append("minute=%d" % s.u32())
            fields.append("previous=%d" % s.u64())
            fields.append("oldest=%d" % s.u64())
        elif op == 51:
            fields.append("minute=%d" % s.u32())
        elif op in (18, 22):
            fields.append("value=%d" % s.u32())
        elif op == 26:
            fields.append("value=%d" % s.u32())
            fields.append("text=" + s.text())
        elif op == 24:
            pid = s.u32()
            fields.append("id=%d" % pid)
            fields.append("owner=" + s.short_name())
            fields.append("name=" + s.short_name())
            params = []
            for _ in range(s.u16()):
                pname = s.short_name()
                params.append((pname, s.u16()))
            fields.append("parameters=[" + ",".join("%s:%d" % p for p in params) + "]")
            procedures[pid] = params
        elif op == 19:
            pid = s.u32()
            params = procedures.get(pid)
            if params is None:
                raise Fail("call of procedure %d before its definition" % pid)
            bitmap = s.take((len(params) + 7) // 8)
            args = []
            for i, (_, domain) in enumerate(params):
                args.append(s.value(domain) if bitmap[i // 8] & (0x80 >> (i % 8)) else "-")
            fields.append("id=%d args=[%s]" % (pid, ",".join(args)))
        elif op == 25:
            fields.append("publication=%d" % s.u32())
            fields.append("text=" + s.text())
            fields.append("flags=%d,%d" % tuple(s.take(2)))
            subs = []
            while True:
                u = s.u32()
                if u == 0xFFFFFFFF:
                    break
                subs.append(str(u))
            fields.append("subscribers=[" + ",".join(subs) + "]")
        elif op == 31:
            fields.append("user=%d" % s.u32())
            flags = s.u8()
            fields.append("kind=%d" % (flags >> 4))
            if (flags >> 2) & 3 == 1:
                fields.append("first=%d" % s.u64())
            if flags & 3 == 1:
                fields.append("second=%d" % s.u64())
        elif op == 41:
            read_event(s, fields)
        elif op == 42:
            fields.append("value=%d" % s.u32())
            fields.append("byte=%d" % s.u8())
        elif op == 45:
            sub = s.u8()
            fields.append("subtype=%d" % sub)
            if sub == 0:
                fields.append("texts=[" + ",".join(s.short_string() for _ in range(3)) + "]")
                fields.append("number=%d" % s.u32())
            elif sub == 1:
                fields.append("number=%d" % s.u32())
                fields.append("texts=[" + ",".join(s.short_string() for _ in range(3)) + "]")
            else:
                raise Fail("synchronization subtype %d" % sub)
        elif op == 43:
            first, n = s.u16(), s.u32()
            fields.append("first=%d bytes=%s" % (first, s.take(n).hex()))
        elif op in (6, 7, 15, 16, 20, 21, 29, 30, 34, 35, 37, 38, 39, 44, 46):
            pass
        else:
            raise Fail("opcode %d is not decoded by this tool" % op)
        out.append(("@%d " % pos if show_positions else "") + " ".join([name] + fields))


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    opts = {a for a in argv[1:] if a.startswith("--")}
    if len(args) != 1:
        sys.exit(__doc__)
    data = open(args[0], "rb").read()
    if len(data) < 700:
        print("file shorter than a header page")
        return 2
    exp = struct.unpack_from("<H", data, 26)[0]
    page_size = 1 << exp
    head = data[:page_size]
    sig = struct.unpack_from("<I", head, 20)[0]
    if sig != 0xDA7ABA5E or head[16] != 3 or struct.unpack_from("<H", head, 4)[0] != 13:
        print("not a transaction log header (signature 0x%08x)" % sig)
        return 2
    start = struct.unpack_from("<Q", head, 184)[0]
    pages = struct.unpack_from("<I", head, 200)[0]
    marks = struct.unpack_from("<QQQ", head, 336)
    option = 1 if struct.unpack_from("<I", head, 154)[0] & 0x200 else 0
    lines = ["header page_size=%d pages=%d start=%d first_mark=%d second_mark=%d checkpoint=%d option=%d crc=%s" % (
        page_size, pages, start, marks[0], marks[1], marks[2], option, "ok" if page_crc_ok(head, page_size) else "bad")]
    status = 0 if page_crc_ok(head, page_size) else 2
    chunks, end = [], "clean"
    count = len(data) // page_size
    damaged_at = None
    ended_partial = False
    shift = exp
    for i in range(1, count):
        raw = data[i * page_size:(i + 1) * page_size]
        flags = struct.unpack_from("<H", raw, 6)[0]
        crc_ok = page_crc_ok(raw, page_size)
        expect_crc = "--checksums" in opts or flags & 0x08
        crc = "ok" if crc_ok else ("bad" if expect_crc else "none")
        p = plain_page(raw, i, page_size)
        used = struct.unpack_from("<H", p, 18)[0]
        good = (crc != "bad" and p[16] == 9 and struct.unpack_from("<I", p, 0)[0] == i
                and struct.unpack_from("<H", p, 4)[0] == 13 and 20 <= used <= page_size - 4)
        if "--pages" in opts:
            lines.append("page %d used=%d flags=0x%x crc=%s%s" % (i, used, flags, crc, "" if good else " invalid"))
        if damaged_at is not None:
            if good and used > 20:
                end = "damaged"
                status = 2
                break
            continue
        if not good:
            damaged_at = i
            end = "torn"
            continue
        if flags & 0x04:
            lines.append("encrypted page %d: not decoded" % i)
            return 2
        if used == 20:
            break
        chunks.append((start + (i << shift) + 20, p[20:used]))
        # A page that is not full was sealed by a flush (the log never
        # writes a page holding durable records again): the stream goes on
        # at the next page, and a record never runs on from such a page.
        ended_partial = used < page_size - 4
    recs = []
    try:
        decode_records(Stream(chunks), recs, "--positions" in opts)
    except Cut as e:
        # Pages are written whole while a record runs on, so a record cut
        # off after the last full page is the torn end, as the engine reads
        # it; cut off at a page that is not full (sealed between records),
        # it is damage.
        if ended_partial:
            recs.append("undecodable: %s" % e)
            status = 2
        elif end == "clean":
            end = "torn"
    except Fail as e:
        recs.append("undecodable: %s" % e)
        status = 2
    print("\n".join(lines + recs + ["end " + end]))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))

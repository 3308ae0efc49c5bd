#!/usr/bin/env python3
"""Builds the block of built-in table-collation tables (coll_tables.inc) at
build time. Usage: gen_coll_tables.py LOCALE_DATA_DIR ORDERS_FILE OUTPUT.
Every built-in table collation of the locale data (all but "C" and the ICU
collation) and the national-character table 10xLegacyNCHAR get a 1280-byte
table: case-respecting weights, case-ignoring weights, lower map, upper map,
class bytes. Weights follow the rules of ORDERS_FILE; the characters of each
byte come from the character sets' byte maps (single-byte sets) or Python's
codecs (lead bytes of multibyte sets). The block (entries of name length,
name, table) is stored zlib-compressed as a byte array."""
import codecs, fnmatch, os, sys, unicodedata, zlib

data_dir, orders_path, out_path = sys.argv[1], sys.argv[2], sys.argv[3]

def table(path):
    rows = []
    for line in open(path, encoding='utf-8'):
        line = line.rstrip('\n')
        if line and not line.startswith('#'):
            rows.append(line.split('\t'))
    return rows

charsets = {r[1]: r for r in table(os.path.join(data_dir, 'charsets.txt'))}
bytemaps = {r[0]: [int(u, 16) for u in r[1].split()] for r in table(os.path.join(data_dir, 'bytemaps.txt'))}
collations = [r for r in table(os.path.join(data_dir, 'collations.txt')) if r[2] == 'L' and r[0] != 'C']
collations.append(['10xLegacyNCHAR', 'UTF-8'])
orders = table(orders_path)
if len(collations) != 66:
    sys.exit('gen_coll_tables: %d table collations, 66 expected' % len(collations))

WHITE = set([0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029,
             0x202F, 0x205F, 0x3000] + list(range(0x2000, 0x200B)))
CODECS = {'Windows-31J': 'cp932', 'GBK': 'gbk', 'IBM949': 'cp949', 'Big5-HKSCS': 'big5hkscs', 'Big5': 'big5',
          'GB2312': 'gb2312', 'Extended_UNIX_Code_Packed_Format_for_Japanese': 'euc_jp', 'EUC-KR': 'euc_kr',
          'Shift_JIS': 'shift_jis'}

def props(ch):
    c = 0
    if unicodedata.category(ch).startswith('L'):
        c |= 1
    if unicodedata.category(ch) == 'Nd':
        c |= 2
    if ord(ch) in WHITE:
        c |= 4
    return c

def lead_trails(row):
    trail = [0] * 256
    if row[13] != '-':
        for piece in row[13].split(','):
            rng, t = piece.split(':')
            first, _, last = rng.partition('-')
            for b in range(int(first, 16), int(last or first, 16) + 1):
                trail[b] = int(t)
    return trail

def lead_props(name, trail):
    """Bits 2-4 of each lead byte: some character starting with it is a
    letter, a digit, white space."""
    bits = [0] * 256
    if name == 'UTF-8':
        ranges = {1: (0x80, 0x800, 6), 2: (0x800, 0x10000, 12), 3: (0x10000, 0x110000, 18)}
        for cp in range(0x80, 0x110000):
            if 0xD800 <= cp < 0xE000:
                continue
            b = (0xC0 | cp >> 6) if cp < 0x800 else (0xE0 | cp >> 12) if cp < 0x10000 else (0xF0 | cp >> 18)
            bits[b] |= props(chr(cp))
        return bits
    codec = CODECS.get(name)
    if codec is None:
        return bits
    for b in range(0x80, 0x100):
        if trail[b] == 0:
            continue
        seqs = [bytes([b, t]) for t in range(0x40, 0xFF)] if trail[b] == 1 else \
               [bytes([b, t, u]) for t in range(0xA1, 0xFF) for u in range(0xA1, 0xFF)]
        for s in seqs:
            try:
                text = s.decode(codec)
            except UnicodeDecodeError:
                continue
            if len(text) == 1:
                bits[b] |= props(text)
    return bits

def rules_for(coll):
    after, mode = {}, 'dictionary'
    for pattern, rule in orders:
        if not fnmatch.fnmatchcase(coll, pattern):
            continue
        if rule in ('binary', 'ebcdic'):
            mode = rule
        elif rule.startswith('after '):
            anchor, letters = rule[6:].split(':')
            for i, letter in enumerate(letters.split()):
                after[letter] = (anchor.strip(), i + 1)
    return mode, after

def build(coll, cs_name):
    row = charsets[cs_name]
    multibyte = int(row[3]) > 1
    units = list(range(128)) + ([None] * 128 if multibyte else bytemaps.get(row[0], [None] * 128))
    units = [None if u == 0xFFFD else u for u in units]
    back = {}
    for b, u in enumerate(units):
        if u is not None:
            back.setdefault(u, b)
    trail = lead_trails(row) if multibyte else [0] * 256
    if cs_name == 'UTF-8':
        # Collation tables step over every lead-byte form, valid or not.
        trail = [1 if 0xC0 <= b <= 0xDF else 2 if 0xE0 <= b <= 0xEF else 3 if 0xF0 <= b <= 0xF7 else 0
                 for b in range(256)]
    lower, upper, cls = list(range(256)), list(range(256)), [0] * 256
    for b, u in enumerate(units):
        if u is None:
            continue
        ch = chr(u)
        p = props(ch)
        cls[b] = (0x20 if p & 1 else 0) | (0x40 if p & 2 else 0) | (0x80 if p & 4 else 0)
        lo, up = ch.lower(), ch.upper()
        if len(lo) == 1 and ord(lo) in back:
            lower[b] = back[ord(lo)]
        if len(up) == 1 and ord(up) in back:
            upper[b] = back[ord(up)]
    if multibyte:
        extra = lead_props(cs_name, trail)
        for b in range(256):
            cls[b] |= trail[b] | (extra[b] << 2 if trail[b] else 0)
    mode, after = rules_for(coll)

    def key(b):
        u = units[b]
        if mode == 'binary':
            return (b,)
        if mode == 'ebcdic':
            try:
                e = chr(u).encode('cp037')[0] if u is not None else None
            except UnicodeEncodeError:
                e = None
            if e is not None:
                return (0, e)
            return (1, b)
        if u is None:
            return (6 if trail[b] else 1, b)
        ch = chr(u)
        cat = unicodedata.category(ch)
        if b == 0:
            return (0,)
        if cat == 'Cc' and u not in WHITE:
            return (1, b)
        if u in WHITE:
            return (2, u)
        if cat == 'Nd':
            return (4, unicodedata.digit(ch), u)
        if cat.startswith('L'):
            low = ch.lower() if len(ch.lower()) == 1 else ch
            if low in after:
                anchor, rank = after[low]
            else:
                base = unicodedata.normalize('NFD', low)[0]
                anchor, rank = base, 0
            case = 0 if ch == low else 1
            return (5, ord(anchor), rank, case)
        return (3, u)

    keys = [key(b) for b in range(256)]
    rank = {k: i for i, k in enumerate(sorted(set(keys)))}
    cs_w = [rank[k] for k in keys]
    # Ignoring case, a letter weighs as its lower-case form.
    ci_w = [cs_w[lower[b]] if lower[b] != b else cs_w[b] for b in range(256)]
    return bytes(cs_w + ci_w + lower + upper + cls)

block = bytearray()
for r in collations:
    name = r[0].encode('ascii')
    t = build(r[0], r[1])
    assert len(t) == 1280
    block += bytes([len(name)]) + name + t
packed = zlib.compress(bytes(block), 9)
lines = ['// Generated by utils/etc/tools/gen_coll_tables.py; do not edit.',
         'static const unsigned char kCollTableBlock[%d] = {' % len(packed)]
for i in range(0, len(packed), 24):
    lines.append(','.join(str(x) for x in packed[i:i + 24]) + ',')
lines.append('};')
lines.append('static const unsigned kCollTableBlockEntries = %d;' % len(collations))
with open(out_path + '.tmp', 'w') as f:
    f.write('\n'.join(lines) + '\n')
os.replace(out_path + '.tmp', out_path)

#!/usr/bin/env python3
"""Turns keywords.txt into keyword_table_gen.h: the keyword token constants,
the 526 texts, the two-level lookup hash and the predefined keyword sets.

The hash is laid out here, at build time, from the texts themselves: a first
level of P buckets (P the smallest prime not below the text count + 1), each
naming a run of second-level slots just large enough that the texts of the
bucket fall into different slots. pa_keyword_lookup (keywords.cpp) computes
the same two hashes; the test checks that every text is found."""
import sys

FIRST_TOKEN = 248          # entry i is token i + 248
ALIASES = 8                # entries 0..7 are second texts of other keywords
SET_FIRST, SET_LAST = 549, 773


def lc(b):
    v = b | 0x20
    return v - 256 if v >= 128 else v      # read as a signed byte


def bucket_hash(t, p):
    n = len(t)
    h = n
    for b in t[:5]:
        h = ((h << 4) + lc(b)) & 0xFFFFFFFF
        g = h & 0xF0000000
        h ^= g ^ (g >> 24)
    return (((h << 4) + lc(t[-1])) & 0xFFFFFFFF) % p


def slot_value(t):
    m = min(len(t), 5)
    a, c = m, 0
    for j in range(m):
        c = ((c << 8) + lc(t[j])) & 0xFFFFFFFF
        if j % 4 == 3:
            a = (a + c) & 0xFFFFFFFF
            c = 0
    return (a + (c << 8) + lc(t[-1])) & 0xFFFFFFFF


def is_prime(n):
    return n > 1 and all(n % d for d in range(2, int(n ** 0.5) + 1))


def fail(msg):
    sys.exit("keywords.txt: " + msg)


def main(src, out):
    aliases, tokens, sets, reserved = [], {}, [], None
    for raw in open(src, encoding="utf-8"):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        f = line.split()
        if f[0] == "alias" and len(f) == 3:
            aliases.append((f[1], int(f[2])))
        elif f[0] == "reserved" and len(f) == 2:
            reserved = int(f[1])
        elif f[0] == "set" and len(f) >= 3:
            if sets and sets[-1][0] == f[1] and sets[-1][1] == f[2]:
                sets[-1][2].extend(f[3:])
            else:
                sets.append((f[1], f[2], f[3:]))
        elif f[0].isdigit() and len(f) == 2:
            tokens[int(f[0])] = f[1]
        else:
            fail("bad line %r" % line)
    if len(aliases) != ALIASES:
        fail("%d aliases, want %d" % (len(aliases), ALIASES))
    if sorted(tokens) != list(range(FIRST_TOKEN + ALIASES, SET_LAST + 1)):
        fail("tokens must run from %d to %d" % (FIRST_TOKEN + ALIASES, SET_LAST))
    if reserved != SET_FIRST:
        fail("the reserved words must begin at %d" % SET_FIRST)
    texts = [a[0] for a in aliases] + [tokens[t] for t in sorted(tokens)]
    if len(set(texts)) != len(texts):
        fail("a text occurs twice")
    for t in texts:
        if t != t.lower() or not t.replace("_", "").isalnum():
            fail("text %r is not a lower-case word" % t)
    by_text = {t: i + FIRST_TOKEN for i, t in enumerate(texts)}
    for a, target in aliases:
        if target not in tokens:
            fail("alias %s names no token" % a)

    # The two-level hash.
    p = len(texts) + 1
    while not is_prime(p):
        p += 1
    enc = [t.encode("ascii") for t in texts]
    members = [[] for _ in range(p)]
    for i, t in enumerate(enc):
        members[bucket_hash(t, p)].append(i)
    buckets, slots = [], []
    for m in members:
        if not m:
            buckets.append((-1, 0))
            continue
        s = len(m)
        while len({slot_value(enc[i]) % s for i in m}) != len(m):
            s += 1
        row = [-1] * s
        for i in m:
            row[slot_value(enc[i]) % s] = i
        buckets.append((len(slots), s))
        slots.extend(row)
    used = sum(1 for m in members if m)
    most = max(len(m) for m in members)

    # The predefined sets: bitmaps over tokens 549..773.
    families = []
    for fam, level, words in sets:
        bits = [0] * 29
        for w in words:
            if w not in by_text:
                fail("set %s names unknown word %s" % (level, w))
            tok = by_text[w]
            if tok < ALIASES + FIRST_TOKEN:
                tok = dict(aliases)[w]
            if SET_FIRST <= tok <= SET_LAST:
                k = tok - SET_FIRST
                bits[k >> 3] |= 1 << (k & 7)
        if len(set(words)) != len(words):
            fail("set %s names a word twice" % level)
        families.append((fam, level, bits, len(words)))

    o = ["// Generated from engine/parser/keywords.txt by gen_keywords.py: do not edit.",
         "#pragma once", "#include <stdint.h>", "",
         "enum : int {"]
    for t in sorted(tokens):
        o.append("    PA_KW_%s = %d," % (tokens[t].upper(), t))
    o += ["};", "",
          "enum : int {",
          "    PA_KEYWORD_COUNT = %d,         // texts, aliases included" % len(texts),
          "    PA_KEYWORD_ALIASES = %d," % ALIASES,
          "    PA_KEYWORD_FIRST_TOKEN = %d,   // token of entry 0" % FIRST_TOKEN,
          "    PA_KEYWORD_RESERVED_FIRST = %d," % SET_FIRST,
          "    PA_KEYWORD_LAST = %d," % SET_LAST,
          "    PA_KEYWORD_HASH_BUCKETS = %d,  // P" % p,
          "    PA_KEYWORD_HASH_USED_BUCKETS = %d," % used,
          "    PA_KEYWORD_HASH_MOST_PER_BUCKET = %d," % most,
          "    PA_KEYWORD_HASH_SLOTS = %d," % len(slots),
          "    PA_KEYWORD_SET_ROWS = %d," % len(families),
          "};", "",
          "static const char *const pa_keyword_texts[PA_KEYWORD_COUNT] = {"]
    for i in range(0, len(texts), 6):
        o.append("    " + " ".join('"%s",' % t for t in texts[i:i + 6]))
    o += ["};", "",
          "// Token the lookup answers for alias entries 0..7.",
          "static const int16_t pa_keyword_alias_token[PA_KEYWORD_ALIASES] = {" +
          ", ".join(str(a[1]) for a in aliases) + "};", "",
          "struct pa_KeywordBucket {", "    int16_t start;  // first slot, -1 for an empty bucket",
          "    uint8_t count;", "};",
          "static const pa_KeywordBucket pa_keyword_buckets[PA_KEYWORD_HASH_BUCKETS] = {"]
    for i in range(0, len(buckets), 8):
        o.append("    " + " ".join("{%d, %d}," % b for b in buckets[i:i + 8]))
    o += ["};", "",
          "// Keyword entry numbers, -1 for an empty slot.",
          "static const int16_t pa_keyword_slots[PA_KEYWORD_HASH_SLOTS] = {"]
    for i in range(0, len(slots), 16):
        o.append("    " + " ".join("%d," % s for s in slots[i:i + 16]))
    o += ["};", "",
          "struct pa_KeywordSetRow {",
          "    const char *family;  // \"4_0\", \"5_0\"",
          "    const char *level;",
          "    uint8_t bits[29];    // bit k: token 549 + k",
          "    uint16_t words;      // words listed for the row",
          "};",
          "// Each family's rows run from the newest level to the oldest.",
          "static const pa_KeywordSetRow pa_keyword_set_rows[PA_KEYWORD_SET_ROWS] = {"]
    for fam, level, bits, n in families:
        o.append('    {"%s", "%s", {%s}, %d},' % (fam, level, ", ".join("0x%02x" % b for b in bits), n))
    o += ["};", ""]
    with open(out, "w", encoding="utf-8") as fh:
        fh.write("\n".join(o))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

#!/usr/bin/env python3
"""Turns statement_heads.txt into statement_heads_gen.h: per statement kind
(0..156) the two head tokens the unparser writes (0 for none) and whether
the kind belongs to the server's own dialect only."""
import sys

KINDS = 157


def main(src, out):
    heads = [[0, 0] for _ in range(KINDS)]
    native = [0] * KINDS
    seen = set()
    for raw in open(src, encoding="utf-8"):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        f = line.split()
        if not f[0].isdigit() or int(f[0]) >= KINDS or int(f[0]) in seen:
            sys.exit("%s: bad or repeated kind in %r" % (src, line))
        kind = int(f[0])
        seen.add(kind)
        words = f[1:]
        if words and words[0] == "native":
            native[kind] = 1
            words = words[1:]
        if len(words) > 2:
            sys.exit("%s: at most two head words in %r" % (src, line))
        for i, w in enumerate(words):
            if w == "(":
                heads[kind][i] = "'('"
            elif w.isidentifier() and w.islower():
                heads[kind][i] = "PA_KW_" + w.upper()
            else:
                sys.exit("%s: bad word %r" % (src, w))
    o = ["// Generated from engine/parser/statement_heads.txt by gen_statement_heads.py: do not edit.",
         "#pragma once", "#include <stdint.h>", "", '#include "engine/parser/keywords.h"', "",
         "enum : int { PA_STATEMENT_HEAD_KINDS = %d };" % KINDS, "",
         "static const uint16_t pa_statement_heads[PA_STATEMENT_HEAD_KINDS][2] = {"]
    for k in range(KINDS):
        o.append("    {%s, %s},  // %d" % (heads[k][0], heads[k][1], k))
    o += ["};", "", "static const uint8_t pa_statement_native_only[PA_STATEMENT_HEAD_KINDS] = {"]
    for i in range(0, KINDS, 16):
        o.append("    " + " ".join("%d," % n for n in native[i:i + 16]))
    o += ["};", ""]
    with open(out, "w", encoding="utf-8") as fh:
        fh.write("\n".join(o))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

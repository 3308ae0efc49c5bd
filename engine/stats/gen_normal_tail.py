#!/usr/bin/env python3
"""Turns normal_tail.txt into normal_tail_gen.h: the rows (z, P) of the
standard normal table in ascending z, checked to rise in both columns."""
import sys


def main(src, out):
    rows, last = [], None
    for number, raw in enumerate(open(src, encoding="utf-8"), 1):
        words = raw.split()
        if not words or words[0].startswith("#"):
            continue
        if len(words) != 2:
            sys.exit("%s:%d: z P" % (src, number))
        z, p = float(words[0]), float(words[1])
        if last and (z <= last[0] or p <= last[1]) or not 0.5 <= p < 1:
            sys.exit("%s:%d: rows must rise, P in [0.5, 1)" % (src, number))
        last = (z, p)
        rows.append((words[0], words[1]))
    with open(out, "w", encoding="utf-8") as f:
        f.write("// Generated from normal_tail.txt by gen_normal_tail.py; do not edit.\n#pragma once\n\n")
        f.write("struct a_normal_row {\n    double z, p;\n};\n\n")
        f.write("constexpr a_normal_row kNormalTable[] = {\n")
        for z, p in rows:
            f.write("    {%s, %s},\n" % (z, p))
        f.write("};\nconstexpr int kNormalTableRows = %d;\n" % len(rows))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

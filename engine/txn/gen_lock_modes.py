#!/usr/bin/env python3
"""Turns lock_modes.txt (mode bits, report texts, conflict rules) into a header."""
import sys


def main(src, out):
    modes, rules = [], []
    for raw in open(src, encoding="utf-8"):
        line = raw.rstrip("\n")
        if not line.strip() or line.startswith("#"):
            continue
        f = line.split("\t")
        if f[0] == "mode" and len(f) == 7:
            modes.append(f[1:])
        elif f[0] == "conflict" and len(f) == 4:
            rules.append(f[1:])
        else:
            sys.exit("%s: bad line: %r" % (src, line))
    q = lambda t: "nullptr" if t == "-" else '"%s"' % t
    o = ["// Generated from engine/txn/lock_modes.txt by gen_lock_modes.py: do not edit.",
         "#pragma once", "#include <stdint.h>", "", "enum : uint32_t {"]
    for m in modes:
        o.append("  LOCK_%s = %s," % (m[0], m[1]))
    o += ["};", "", "struct LockModeText {", "  uint32_t bit;",
          "  const char *row_class, *row_type, *table_class, *table_type;", "};",
          "static const LockModeText kLockModeTexts[] = {"]
    for m in modes:
        o.append("    {%s, %s, %s, %s, %s}," % (m[1], q(m[2]), q(m[3]), q(m[4]), q(m[5])))
    o += ["};", "", "struct LockConflictRule {", "  uint32_t one;", "  uint32_t other_any;",
          "  int by_index;  // only when the index fields meet", "};",
          "static const LockConflictRule kLockConflictRules[] = {"]
    for r in rules:
        if r[2] not in ("-", "index"):
            sys.exit("%s: bad condition %r" % (src, r[2]))
        o.append("    {%s, %s, %d}," % (r[0], r[1], 1 if r[2] == "index" else 0))
    o += ["};", ""]
    with open(out, "w", encoding="utf-8") as fh:
        fh.write("\n".join(o))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

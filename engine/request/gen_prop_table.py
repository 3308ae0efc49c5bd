#!/usr/bin/env python3
"""Turns prop_table.txt (the property rows) into prop_table_gen.h."""
import re
import sys

ROWS = 356
SCOPES = {"S": 0x1, "D": 0x2, "C": 0x4}
KINDS = {"c": 0x1, "n": 0x2}
FLAGS = {"V": 0x4, "F": 0x8, "P": 0x10}


def fail(src, n, msg):
    sys.exit("%s:%d: %s" % (src, n, msg))


def snake(name):
    s = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", name)
    s = re.sub(r"([A-Z]+)([A-Z][a-z])", r"\1_\2", s)
    return s.upper()


def main(src, out):
    rows = [None] * ROWS
    base = option_message = None
    for n, raw in enumerate(open(src, encoding="utf-8"), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        parts = line.split()
        if parts[0] == "message_base" and len(parts) == 2:
            base = int(parts[1])
        elif parts[0] == "option_message" and len(parts) == 2:
            option_message = int(parts[1])
        elif parts[0] == "row" and len(parts) == 6:
            r = int(parts[1])
            if r < 0 or r >= ROWS or rows[r] is not None:
                fail(src, n, "row %d out of range or given twice" % r)
            scope, kind, flags, name = parts[2], parts[3], parts[4], parts[5]
            if not scope or any(c not in SCOPES for c in scope):
                fail(src, n, "scope letters are S, D and C")
            if kind != "-" and any(c not in KINDS for c in kind):
                fail(src, n, "kind letters are c and n, or -")
            if any(c not in FLAGS for c in flags) or (("V" in flags) == ("F" in flags)):
                fail(src, n, "flags: exactly one of V and F, and P")
            if not re.fullmatch(r"[A-Za-z][A-Za-z0-9]*", name):
                fail(src, n, "bad property name %r" % name)
            s = sum(SCOPES[c] for c in scope)
            k = 0 if kind == "-" else sum(KINDS[c] for c in kind)
            f = sum(FLAGS[c] for c in flags)
            rows[r] = (name, s, k, f)
        else:
            fail(src, n, "unknown line")
    if base is None or option_message is None:
        sys.exit("%s: message_base and option_message are needed" % src)
    missing = [r for r in range(ROWS) if rows[r] is None]
    if missing:
        sys.exit("%s: rows missing: %s" % (src, missing))
    lower = [row[0].lower() for row in rows]
    if len(set(lower)) != ROWS:
        sys.exit("%s: a property name is given twice (letter case ignored)" % src)
    for r in range(100, 153):
        if not rows[r][1] & SCOPES["S"]:
            sys.exit("%s: server counter %d needs the S scope" % (src, r))
    for r in range(42, 117):
        if not rows[r][1] & SCOPES["C"]:
            sys.exit("%s: connection counter %d needs the C scope" % (src, r))
    for r in range(0, 93):
        if not rows[r][1] & SCOPES["D"]:
            sys.exit("%s: database counter %d needs the D scope" % (src, r))

    o = ["// Generated from engine/request/prop_table.txt by gen_prop_table.py: do not edit.",
         "#pragma once", "#include <stdint.h>", "",
         "enum : int { PROP_ROWS = %d };" % ROWS,
         "enum : uint32_t { PROP_MESSAGE_BASE = %d, PROP_OPTION_MESSAGE = %d };" % (base, option_message), "",
         "// Property numbers.", "enum : int {"]
    for r, row in enumerate(rows):
        o.append("    PROP_%s = %d," % (snake(row[0]), r))
    o += ["};", "",
          "// One row per property: name, scope bits (PROP_SCOPE_*), kind bits",
          "// (PROP_KIND_*), flags (PROP_FLAG_*); the description is message",
          "// PROP_MESSAGE_BASE + the number.",
          "struct a_prop_row {", "    const char *name;", "    uint8_t scope;", "    uint8_t kind;",
          "    uint8_t flags;", "};",
          "static const a_prop_row kPropRows[PROP_ROWS] = {"]
    for r, (name, s, k, f) in enumerate(rows):
        o.append('    {"%s", 0x%x, 0x%x, 0x%02x},  // %d' % (name, s, k, f, r))
    o.append("};")
    with open(out, "w", encoding="utf-8") as fh:
        fh.write("\n".join(o) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: gen_prop_table.py prop_table.txt out.h")
    main(sys.argv[1], sys.argv[2])

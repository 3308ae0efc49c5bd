#!/usr/bin/env python3
"""Turns node_types.txt into node_types_gen.h: the E_ node-type enumeration,
the class of every type and the type names (for dumps and messages)."""
import sys


def main(src, out):
    rows = []
    for raw in open(src, encoding="utf-8"):
        line = raw.rstrip("\n")
        if not line.strip() or line.startswith("#"):
            continue
        f = line.split("\t")
        if len(f) != 4 or not f[0].isdigit() or not f[2].isdigit():
            sys.exit("%s: bad line %r" % (src, line))
        rows.append((int(f[0]), f[1], int(f[2])))
    if [r[0] for r in rows] != list(range(len(rows))):
        sys.exit("%s: codes must run 0, 1, 2, ... in order" % src)
    if any(r[2] > 11 for r in rows):
        sys.exit("%s: classes are 0..11" % src)
    o = ["// Generated from engine/parser/node_types.txt by gen_node_types.py: do not edit.",
         "#pragma once", "#include <stdint.h>", "", "enum pa_NodeType : uint32_t {"]
    o += ["    %s = %d," % (r[1], r[0]) for r in rows]
    o += ["};", "", "enum : uint32_t { PA_NODE_TYPE_COUNT = %d };" % len(rows), "",
          "static const uint8_t pa_node_class_table[PA_NODE_TYPE_COUNT] = {"]
    for i in range(0, len(rows), 16):
        o.append("    " + " ".join("%d," % r[2] for r in rows[i:i + 16]))
    o += ["};", "", "static const char *const pa_node_type_names[PA_NODE_TYPE_COUNT] = {"]
    for i in range(0, len(rows), 4):
        o.append("    " + " ".join('"%s",' % r[1] for r in rows[i:i + 4]))
    o += ["};", ""]
    with open(out, "w", encoding="utf-8") as fh:
        fh.write("\n".join(o))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

#!/usr/bin/env python3
"""Turns wire_types.txt (wire types and item maps) into wire_types_gen.h."""
import sys

WIRE = 39
STATEMENT_KINDS = 160
FORMS = {"none": 0, "2": 2, "4": 4, "6": 6}


def fail(src, n, msg):
    sys.exit("%s:%d: %s" % (src, n, msg))


def main(src, out):
    wire = [None] * WIRE
    value = [None] * 256
    describe = [None] * 256
    statement = [0] * STATEMENT_KINDS
    for n, raw in enumerate(open(src, encoding="utf-8"), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        p = line.split()
        try:
            if p[0] == "wire" and len(p) == 6:
                t, vi, di = int(p[1]), int(p[3]), int(p[4])
                if not 0 <= t < WIRE or wire[t] is not None:
                    fail(src, n, "wire type out of range or given twice")
                if p[5] not in FORMS or not (0 < vi < 256 and 0 < di < 256):
                    fail(src, n, "bad item type or form")
                wire[t] = (p[2], vi, di, FORMS[p[5]])
            elif p[0] in ("value", "describe") and len(p) == 3:
                item, t = int(p[1]), int(p[2])
                table = value if p[0] == "value" else describe
                if not 0 <= item < 256 or table[item] is not None or not 0 <= t < WIRE:
                    fail(src, n, "item out of range or given twice")
                table[item] = t
            elif p[0] == "statement" and len(p) == 3:
                k, code = int(p[1]), int(p[2])
                if not 0 <= k < STATEMENT_KINDS or not 0 < code < 256 or statement[k]:
                    fail(src, n, "statement kind out of range or given twice")
                statement[k] = code
            else:
                fail(src, n, "unknown line")
        except ValueError:
            fail(src, n, "not a number")
    if None in wire:
        sys.exit("%s: wire types missing: %s" % (src, [i for i, w in enumerate(wire) if w is None]))
    o = ["// Generated from engine/protocol/wire_types.txt by gen_wire_types.py: do not edit.",
         "#pragma once", "#include <stdint.h>", "",
         "enum : uint32_t { CS_WIRE_TYPES = %d, CS_STATEMENT_KINDS = %d };" % (WIRE, STATEMENT_KINDS), "",
         "// By wire type: value item, description item, description form (0, 2, 4, 6).",
         "struct CsWireType {", "    uint8_t value_item;", "    uint8_t describe_item;", "    uint8_t form;", "};",
         "static const CsWireType cs_wire_types[CS_WIRE_TYPES] = {"]
    for t, (name, vi, di, f) in enumerate(wire):
        o.append("    {%d, %d, %d},  // %d %s" % (vi, di, f, t, name))
    o += ["};", "",
          "// By item type: the wire type of a value item, or 255 when the item is none.",
          "static const uint8_t cs_value_item_wire[256] = {"]
    o.append("    " + ", ".join(str(255 if v is None else v) for v in value) + ",")
    o += ["};", "",
          "// By item type: the wire type of a description item, or 255 when none.",
          "static const uint8_t cs_describe_item_wire[256] = {"]
    o.append("    " + ", ".join(str(255 if v is None else v) for v in describe) + ",")
    o += ["};", "",
          "// By statement kind: the code SendStatementInfo reports.",
          "static const uint8_t cs_statement_codes[CS_STATEMENT_KINDS] = {"]
    o.append("    " + ", ".join(str(v) for v in statement) + ",")
    o += ["};", ""]
    open(out, "w", encoding="utf-8").write("\n".join(o))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: gen_wire_types.py wire_types.txt wire_types_gen.h")
    main(sys.argv[1], sys.argv[2])

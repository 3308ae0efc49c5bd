#!/usr/bin/env python3
"""Turns tuning_names.txt (one parameter name a line) into the table of internal tuning parameter names."""
import re
import sys


def main(src, out):
    names = []
    for raw in open(src, encoding="utf-8"):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        if not re.fullmatch(r"[a-z][a-z0-9_]*", line):
            sys.exit("%s: bad name: %r (lower-case letters, digits and _)" % (src, line))
        if line in names:
            sys.exit("%s: %s given twice" % (src, line))
        names.append(line)
    if not names:
        sys.exit("%s: no names" % src)
    o = ["// Generated from engine/catalog/tuning_names.txt by gen_tuning_names.py: do not edit.",
         "#pragma once", "#include <stdint.h>", "",
         "enum : uint32_t { TUNING_NAME_COUNT = %d };" % len(names), "",
         "// In the order of the data file.",
         "static const char *const kTuningNames[TUNING_NAME_COUNT] = {"]
    for n in names:
        o.append('    "%s",' % n)
    o.append("};")
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(o) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: gen_tuning_names.py tuning_names.txt out.h")
    main(sys.argv[1], sys.argv[2])

#!/usr/bin/env python3
"""Turns catalog_tables.txt (table id, name) into the table of catalog table names."""
import sys


def main(src, out):
    names = {}
    for raw in open(src, encoding="utf-8"):
        line = raw.rstrip("\n")
        if not line.strip() or line.startswith("#"):
            continue
        f = line.split("\t")
        if len(f) != 2 or not f[0].isdigit() or not f[1]:
            sys.exit("%s: bad line: %r" % (src, line))
        i = int(f[0])
        if i in names or i < 1:
            sys.exit("%s: id %d given twice or below 1" % (src, i))
        names[i] = f[1]
    last = max(names)
    if sorted(names) != list(range(1, last + 1)):
        sys.exit("%s: ids must run from 1 without gaps" % src)
    o = ["// Generated from engine/catalog/catalog_tables.txt by gen_catalog_tables.py: do not edit.",
         "#pragma once", "#include <stdint.h>", "",
         "enum : uint32_t { CATALOG_TABLE_LAST_ID = %d };" % last, "",
         "// By table id; entry 0 is empty.",
         "static const char *const kCatalogTableNames[CATALOG_TABLE_LAST_ID + 1] = {", '    "",']
    for i in range(1, last + 1):
        o.append('    "%s",' % names[i])
    o.append("};")
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(o) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: gen_catalog_tables.py catalog_tables.txt out.h")
    main(sys.argv[1], sys.argv[2])

#!/usr/bin/env python3
"""Turns catalog_columns.txt (table id, logical number, name) into the catalog's column dictionary."""
import sys


def main(src, out):
    tables = {}
    for raw in open(src, encoding="utf-8"):
        line = raw.rstrip("\n")
        if not line.strip() or line.startswith("#"):
            continue
        f = line.split("\t")
        if len(f) != 3 or not f[0].isdigit() or not f[1].isdigit() or not f[2]:
            sys.exit("%s: bad line: %r" % (src, line))
        t, n = int(f[0]), int(f[1])
        if not 1 <= t <= 67:
            sys.exit("%s: table id %d is no catalog table" % (src, t))
        cols = tables.setdefault(t, [])
        if n != len(cols):
            sys.exit("%s: table %d: logical numbers must run from 0 without gaps" % (src, t))
        if f[2] in cols:
            sys.exit("%s: table %d: column %s given twice" % (src, t, f[2]))
        cols.append(f[2])
    o = ["// Generated from engine/catalog/catalog_columns.txt by gen_catalog_columns.py: do not edit.",
         "#pragma once", "#include <stdint.h>", "",
         "struct a_catalog_column_name {", "    const char *name;", "    uint32_t number;", "};", ""]
    for t in sorted(tables):
        o.append("static const a_catalog_column_name kCatalogColumns%d[] = {" % t)
        for n, name in enumerate(tables[t]):
            o.append('    {"%s", %d},' % (name, n))
        o.append("    {nullptr, 0},")
        o.append("};")
    o.append("")
    o.append("// By catalog table id (1 to 67): its logical columns ending with an empty")
    o.append("// entry, or none for a table whose columns are not read by number.")
    o.append("static const a_catalog_column_name *const kCatalogColumnDictionary[68] = {")
    for t in range(68):
        o.append("    %s," % ("kCatalogColumns%d" % t if t in tables else "nullptr"))
    o.append("};")
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(o) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: gen_catalog_columns.py catalog_columns.txt out.h")
    main(sys.argv[1], sys.argv[2])

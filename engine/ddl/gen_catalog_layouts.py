#!/usr/bin/env python3
"""Turns catalog_layouts.txt (the columns and primary keys of a new database's catalog tables) into a header."""
import re
import sys

FIXED = {"bit": 1, "tinyint": 2, "smallint": 3, "unsigned smallint": 4, "int": 5, "unsigned int": 6,
         "bigint": 7, "unsigned bigint": 8, "long binary": 23, "timestamp": 27}
SIZED = {"char": 14, "varchar": 15, "varbinary": 22}


def domain_of(src, text):
    if text in FIXED:
        return FIXED[text], 0
    m = re.fullmatch(r"(\w+)\((\d+)\)", text)
    if not m or m.group(1) not in SIZED or not 1 <= int(m.group(2)) <= 32767:
        sys.exit("%s: unknown type %r" % (src, text))
    return SIZED[m.group(1)], int(m.group(2))


def main(src, out):
    order, columns, keys, unique = [], {}, {}, {}
    for raw in open(src, encoding="utf-8"):
        line = raw.rstrip("\n")
        if not line.strip() or line.startswith("#"):
            continue
        f = line.split("\t")
        if f[0] in ("key", "index"):
            if len(f) != 3 or not f[1].isdigit():
                sys.exit("%s: bad key line: %r" % (src, line))
            t = int(f[1])
            names = [c["name"] for c in columns.get(t, [])]
            key = []
            for name in f[2].split(","):
                if name not in names:
                    sys.exit("%s: table %d has no column %s for its key" % (src, t, name))
                if f[0] == "key" and columns[t][names.index(name)]["nullable"]:
                    sys.exit("%s: table %d: key column %s allows NULL" % (src, t, name))
                if names.index(name) in key:
                    sys.exit("%s: table %d: key column %s given twice" % (src, t, name))
                key.append(names.index(name))
            if t in keys:
                sys.exit("%s: table %d has two keys" % (src, t))
            keys[t] = key
            unique[t] = f[0] == "key"
            continue
        if len(f) != 4 or not f[0].isdigit() or f[3] not in ("NULL", "NOT NULL"):
            sys.exit("%s: bad line: %r" % (src, line))
        t = int(f[0])
        if not 3 <= t <= 67:
            sys.exit("%s: table id %d is no catalog table a new database is given" % (src, t))
        if t not in columns:
            if t in keys:
                sys.exit("%s: table %d: columns after its key" % (src, t))
            order.append(t)
            columns[t] = []
        if any(c["name"] == f[1] for c in columns[t]):
            sys.exit("%s: table %d: column %s given twice" % (src, t, f[1]))
        d, n = domain_of(src, f[2])
        columns[t].append({"name": f[1], "domain": d, "length": n, "nullable": f[3] == "NULL"})
    for t in order:
        if t not in keys:
            sys.exit("%s: table %d has no key" % (src, t))
        if sum(c["nullable"] for c in columns[t]) > 8:
            sys.exit("%s: table %d: more than eight columns allow NULL" % (src, t))
    o = ["// Generated from engine/ddl/catalog_layouts.txt by gen_catalog_layouts.py: do not edit.",
         "#pragma once", "#include <stdint.h>", "",
         "struct a_catalog_layout_column {", "    const char *name;", "    uint32_t domain;",
         "    uint16_t length;  // declared length of a sized type, else 0", "    bool nullable;", "};", "",
         "struct a_catalog_layout {", "    uint32_t table_id;", "    const a_catalog_layout_column *columns;",
         "    uint32_t column_count;", "    const uint32_t *key;  // 0-based column places",
         "    uint32_t key_count;",
         "    bool primary;  // the key is the primary key; else one index that is not unique",
         "};", ""]
    for t in order:
        o.append("static const a_catalog_layout_column kCatalogLayoutColumns%d[] = {" % t)
        for c in columns[t]:
            o.append('    {"%s", %d, %d, %s},' % (c["name"], c["domain"], c["length"],
                                                 "true" if c["nullable"] else "false"))
        o.append("};")
        o.append("static const uint32_t kCatalogLayoutKey%d[] = {%s};" % (t, ", ".join(str(k) for k in keys[t])))
    o.append("")
    o.append("// In creation order.")
    o.append("static const a_catalog_layout kCatalogLayouts[] = {")
    for t in order:
        o.append("    {%d, kCatalogLayoutColumns%d, %d, kCatalogLayoutKey%d, %d, %s}," %
                 (t, t, len(columns[t]), t, len(keys[t]), "true" if unique[t] else "false"))
    o.append("};")
    o.append("static const uint32_t kCatalogLayoutCount = %d;" % len(order))
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(o) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: gen_catalog_layouts.py catalog_layouts.txt out.h")
    main(sys.argv[1], sys.argv[2])

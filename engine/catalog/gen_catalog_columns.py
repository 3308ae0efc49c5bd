#!/usr/bin/env python3
"""Turns catalog_columns.txt (the columns of the catalog tables) into the column number constants, the
catalog's column dictionary and the layouts of a new database's catalog tables."""
import re
import sys

FIXED = {"bit": 1, "tinyint": 2, "smallint": 3, "unsigned smallint": 4, "int": 5, "unsigned int": 6,
         "bigint": 7, "unsigned bigint": 8, "float": 11, "long binary": 23, "timestamp": 27}
SIZED = {"char": 14, "varchar": 15, "varbinary": 22}
HEADER = "// Generated from engine/catalog/catalog_columns.txt by gen_catalog_columns.py: do not edit."


def fail(src, number, message):
    sys.exit("%s:%d: %s" % (src, number, message))


def read_names(src):
    """The catalog table names by id, from catalog_tables.txt."""
    names = {}
    for raw in open(src, encoding="utf-8"):
        line = raw.rstrip("\n")
        if line.strip() and not line.startswith("#"):
            f = line.split("\t")
            names[int(f[0])] = f[1]
    return names


def domain_of(src, number, text):
    if text in FIXED:
        return FIXED[text], 0
    m = re.fullmatch(r"(\w+)\((\d+)\)", text)
    if not m or m.group(1) not in SIZED or not 1 <= int(m.group(2)) <= 32767:
        fail(src, number, "unknown type %r" % text)
    return SIZED[m.group(1)], int(m.group(2))


def read_tables(src, names):
    tables, prefixes = [], set()
    for number, raw in enumerate(open(src, encoding="utf-8"), 1):
        line = raw.rstrip("\n")
        if not line.strip() or line.startswith("#"):
            continue
        f = line.split("\t")
        if f[0] == "table":
            if len(f) not in (3, 4) or not f[1].isdigit() or not re.fullmatch(r"[A-Z][A-Z0-9]*", f[2]) or \
                    (len(f) == 4 and f[3] not in ("new", "some")):
                fail(src, number, "bad table line: %r" % line)
            t = int(f[1])
            if t not in names or t >= 68:
                fail(src, number, "table id %d is no catalog table" % t)
            if tables and t <= tables[-1]["id"]:
                fail(src, number, "tables must come in ascending id order")
            if f[2] in prefixes:
                fail(src, number, "prefix %s given twice" % f[2])
            prefixes.add(f[2])
            kind = f[3] if len(f) == 4 else ""
            tables.append({"id": t, "prefix": f[2], "new": kind == "new", "some": kind == "some",
                           "columns": [], "key": None, "primary": True})
            continue
        if not tables:
            fail(src, number, "a line before the first table")
        table = tables[-1]
        if f[0] in ("key", "index"):
            if len(f) != 2 or not table["new"] or table["key"] is not None:
                fail(src, number, "a key line stands once, after the columns of a new table")
            places = [c["name"] for c in table["columns"]]
            key = []
            for name in f[1].split(","):
                if name not in places:
                    fail(src, number, "table %d has no column %s for its key" % (table["id"], name))
                if f[0] == "key" and table["columns"][places.index(name)]["nullable"]:
                    fail(src, number, "table %d: key column %s allows NULL" % (table["id"], name))
                if places.index(name) in key:
                    fail(src, number, "table %d: key column %s given twice" % (table["id"], name))
                key.append(places.index(name))
            table["key"] = key
            table["primary"] = f[0] == "key"
            continue
        if table["key"] is not None:
            fail(src, number, "table %d: columns after its key" % table["id"])
        if not re.fullmatch(r"[a-z][a-z0-9_]*", f[0]) or f[0] == "table":
            fail(src, number, "bad column name %r" % f[0])
        if any(c["name"] == f[0] for c in table["columns"]):
            fail(src, number, "table %d: column %s given twice" % (table["id"], f[0]))
        column = {"name": f[0], "domain": 0, "length": 0, "nullable": False}
        if table["new"]:
            if len(f) != 3 or f[2] not in ("NULL", "NOT NULL"):
                fail(src, number, "a column of a new table has a type and NULL or NOT NULL: %r" % line)
            column["domain"], column["length"] = domain_of(src, number, f[1])
            column["nullable"] = f[2] == "NULL"
        elif len(f) != 1:
            fail(src, number, "a column of a table that is not new has only its name: %r" % line)
        table["columns"].append(column)
    for table in tables:
        if not table["columns"]:
            sys.exit("%s: table %d has no columns" % (src, table["id"]))
        if table["new"]:
            if table["key"] is None:
                sys.exit("%s: table %d has no key" % (src, table["id"]))
            if sum(c["nullable"] for c in table["columns"]) > 8:
                sys.exit("%s: table %d: more than eight columns allow NULL" % (src, table["id"]))
    return tables


def write(path, lines):
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def constants(names, tables):
    o = [HEADER, "#pragma once", "#include <stdint.h>", "", "// Catalog table ids.", "enum : uint32_t {"]
    for t in sorted(names):
        o.append("    CATID_%s = %d," % (names[t], t))
    o.append("};")
    for table in tables:
        o.append("// %s: column numbers, 0-based in table order." % names[table["id"]])
        o.append("enum : uint32_t {")
        for n, c in enumerate(table["columns"]):
            o.append("    %s_%s = %d," % (table["prefix"], c["name"].upper(), n))
        if not table["some"]:
            o.append("    %s_COLUMN_COUNT = %d," % (table["prefix"], len(table["columns"])))
        o.append("};")
    return o


def dictionary(tables):
    o = [HEADER, "#pragma once", "#include <stdint.h>", "",
         "struct a_catalog_column_name {", "    const char *name;", "    uint32_t number;", "};", ""]
    for table in tables:
        o.append("static const a_catalog_column_name kCatalogColumns%d[] = {" % table["id"])
        for n, c in enumerate(table["columns"]):
            o.append('    {"%s", %d},' % (c["name"], n))
        o.append("    {nullptr, 0},")
        o.append("};")
    ids = {table["id"] for table in tables}
    o.append("")
    o.append("// By catalog table id (1 to 67): its logical columns ending with an empty")
    o.append("// entry, or none for a table whose columns are not read by number.")
    o.append("static const a_catalog_column_name *const kCatalogColumnDictionary[68] = {")
    for t in range(68):
        o.append("    %s," % ("kCatalogColumns%d" % t if t in ids else "nullptr"))
    o.append("};")
    return o


def layouts(tables):
    made = [table for table in tables if table["new"]]
    o = [HEADER, "#pragma once", "#include <stdint.h>", "",
         "struct a_catalog_layout_column {", "    const char *name;", "    uint32_t domain;",
         "    uint16_t length;  // declared length of a sized type, else 0", "    bool nullable;", "};", "",
         "struct a_catalog_layout {", "    uint32_t table_id;", "    const a_catalog_layout_column *columns;",
         "    uint32_t column_count;", "    const uint32_t *key;  // 0-based column places",
         "    uint32_t key_count;",
         "    bool primary;  // the key is the primary key; else one index that is not unique",
         "};", ""]
    for table in made:
        t = table["id"]
        o.append("static const a_catalog_layout_column kCatalogLayoutColumns%d[] = {" % t)
        for c in table["columns"]:
            o.append('    {"%s", %d, %d, %s},' % (c["name"], c["domain"], c["length"],
                                                 "true" if c["nullable"] else "false"))
        o.append("};")
        o.append("static const uint32_t kCatalogLayoutKey%d[] = {%s};" % (t, ", ".join(str(k) for k in table["key"])))
    o.append("")
    o.append("// In creation order.")
    o.append("static const a_catalog_layout kCatalogLayouts[] = {")
    for table in made:
        t = table["id"]
        o.append("    {%d, kCatalogLayoutColumns%d, %d, kCatalogLayoutKey%d, %d, %s}," %
                 (t, t, len(table["columns"]), t, len(table["key"]), "true" if table["primary"] else "false"))
    o.append("};")
    o.append("static const uint32_t kCatalogLayoutCount = %d;" % len(made))
    return o


def main(names_src, src, constants_out, dictionary_out, layouts_out):
    names = read_names(names_src)
    tables = read_tables(src, names)
    write(constants_out, constants(names, tables))
    write(dictionary_out, dictionary(tables))
    write(layouts_out, layouts(tables))


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.exit("usage: gen_catalog_columns.py catalog_tables.txt catalog_columns.txt "
                 "catalog_columns_gen.h catalog_dictionary_gen.h catalog_layouts_gen.h")
    main(*sys.argv[1:])

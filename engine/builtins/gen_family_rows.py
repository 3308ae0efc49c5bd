#!/usr/bin/env python3
"""Turns family_rows.txt into family_rows_gen.h: for every family a
registration function that builds its overload rows and descriptors (in
function-local statics, so nothing runs before the registry starts) and
enters each descriptor under its built-in id.

Refuses an id outside 0-251, an id given twice, an unknown class, data type
or option, and a row of more than four arguments."""
import sys

CLASSES = ["any", "bit", "tinyint", "smallint", "usmallint", "int", "uint", "bigint", "ubigint", "numeric",
           "float", "double", "string", "nstring", "binary", "uniqueidentifier", "time", "date", "timestamp",
           "rid", "varbit", "xml"]
NO_CLASS = 22
# The data types by their names in the domain table (blanks as underscores).
TYPES = {"any": 0, "bit": 1, "tinyint": 2, "smallint": 3, "unsigned_smallint": 4, "int": 5, "unsigned_int": 6,
         "bigint": 7, "unsigned_bigint": 8, "numeric": 9, "decimal": 10, "float": 11, "double": 12, "string": 13,
         "char": 14, "varchar": 15, "long_varchar": 16, "nstring": 17, "nchar": 18, "nvarchar": 19,
         "long_nvarchar": 20, "binary": 21, "varbinary": 22, "long_binary": 23, "uniqueidentifier": 24, "time": 25,
         "date": 26, "timestamp": 27, "record_id": 29, "varbit": 31, "long_varbit": 32, "xml": 33}
TIME_UNIT_IDS = {83, 114, 175}  # hours, minutes, seconds prefer the last loose match


def parse_row(text, where):
    if "->" not in text:
        sys.exit("%s: a row needs '->'" % where)
    args, rest = text.split("->", 1)
    args = args.strip()
    words = rest.split()
    if not words or words[0] not in TYPES:
        sys.exit("%s: unknown data type in '%s'" % (where, text))
    result, op, flags, given_count, callback = TYPES[words[0]], 290, 0, None, None
    for option in words[1:]:
        if option.startswith("cb=") and option[3:].isidentifier():
            callback = option[3:]
        elif option.startswith("op=") and option[3:].isdigit():
            op = int(option[3:])
        elif option.startswith("n=") and option[2:].isdigit():
            given_count = int(option[2:])
        elif option == "null":
            flags |= 1
        elif option == "any":
            flags |= 2
        else:
            sys.exit("%s: unknown option %s" % (where, option))
    match, cast, count = [], [], None
    if args != "()":
        for a in args.split(","):
            tokens = a.split()
            # "C x4" (and "C x4 as D"): the class in all four positions.
            if len(tokens) in (2, 4) and tokens[1] == "x4" and (len(tokens) == 2 or tokens[2] == "as"):
                if len(args.split(",")) != 1:
                    sys.exit("%s: 'x4' stands alone" % where)
                m, c = tokens[0], tokens[3] if len(tokens) == 4 else tokens[0]
                if m not in CLASSES or c not in CLASSES:
                    sys.exit("%s: unknown class in '%s'" % (where, a))
                match, cast = [CLASSES.index(m)] * 4, [CLASSES.index(c)] * 4
                continue
            if len(tokens) == 1:
                m = c = tokens[0]
            elif len(tokens) == 3 and tokens[1] == "as":
                m, c = tokens[0], tokens[2]
            else:
                sys.exit("%s: bad argument '%s'" % (where, a))
            if m not in CLASSES or c not in CLASSES:
                sys.exit("%s: unknown class in '%s'" % (where, a))
            match.append(CLASSES.index(m))
            cast.append(CLASSES.index(c))
            count = len(match)
    if len(match) > 4:
        sys.exit("%s: at most four arguments" % where)
    if count is None:
        count = 0 if not match else 1
    if given_count is not None:
        count = given_count
    match += [NO_CLASS] * (4 - len(match))
    cast += [NO_CLASS] * (4 - len(cast))
    return result, op, count, flags, match + cast, callback


def main(src, out):
    families, seen = [], set()
    for number, raw in enumerate(open(src, encoding="utf-8"), 1):
        words = raw.split()
        if not words or words[0].startswith("#"):
            continue
        where = "%s:%d" % (src, number)
        if words[0] == "family":
            if len(words) != 2 or not words[1].isidentifier():
                sys.exit("%s: family NAME" % where)
            families.append((words[1], []))
            continue
        factory = None
        if len(words) > 4 and words[3].startswith("factory=") and words[3][8:].isidentifier():
            factory = words[3][8:]
            del words[3]
        if words[0] not in ("desc", "simple") or len(words) < 5 or words[3] != ":" or not families:
            sys.exit("%s: desc|simple ID NAME [factory=F] : ROW ; ... (after a family line)" % where)
        if not words[1].isdigit() or int(words[1]) > 251 or int(words[1]) in seen:
            sys.exit("%s: id 0-251, each once" % where)
        ident = int(words[1])
        seen.add(ident)
        rows = [parse_row(r.strip(), where) for r in raw.split(":", 1)[1].split(";")]
        if words[0] == "simple" and len(rows) != 1:
            sys.exit("%s: a simple descriptor has one row" % where)
        if factory is not None and words[0] == "simple":
            sys.exit("%s: a simple descriptor names no factory" % where)
        families[-1][1].append((words[0], ident, words[2], rows, factory))
    lines = ["// Generated by gen_family_rows.py from family_rows.txt; do not edit.", "#pragma once", "",
             '#include "engine/builtins/builtin_registry.h"', '#include "engine/expr/dfe_meta.h"', ""]
    # The callbacks and factory functions the rows name, declared once.
    callbacks = sorted({r[5] for _, descs in families for d in descs for r in d[3] if r[5] is not None})
    factories = sorted({d[4] for _, descs in families for d in descs if d[4] is not None})
    if callbacks or factories:
        lines += ["class dfm_CallFrame;", "class dfe_Factory;"]
        lines += ["int %s(dfm_CallFrame *frame);" % c for c in callbacks]
        lines += ["dfe_Factory *%s();" % f for f in factories]
        lines.append("")
    def cb(name):
        return "&" + name if name is not None else "nullptr"
    for name, descs in families:
        lines.append("inline void blt_register_family_%s() {" % name)
        for kind, ident, fname, rows, factory in descs:
            if kind == "simple":
                result, op, count, flags, classes, callback = rows[0]
                lines.append("    static const uint8_t classes_%d[8] = {%s};" % (ident, ", ".join(map(str, classes))))
                lines.append('    static dfe_SimpleMeta meta_%d("%s", %d, classes_%d, %d, %d, %s, %d, %d);' %
                             (ident, fname, result, ident, count, op, cb(callback), flags, ident))
            else:
                lines.append("    static const dfe_Overload rows_%d[] = {" % ident)
                for result, op, count, flags, classes, callback in rows:
                    lines.append("        dfe_Overload(%s, %d, %d, %d, %d, {%s})," %
                                 (cb(callback), result, op, count, flags, ", ".join(map(str, classes))))
                lines.append("    };")
                lines.append('    static dfe_OverloadedMeta meta_%d("%s", %s, %d, %s, rows_%d, %d);' %
                             (ident, fname, factory + "()" if factory else "nullptr", ident,
                              "true" if ident in TIME_UNIT_IDS else "false", ident, len(rows)))
            lines.append("    blt_registerBuiltin(&meta_%d);" % ident)
        lines.append("}")
        lines.append("")
    lines.append("// Ids the families register, in family order.")
    lines.append("inline constexpr int blt_family_ids[] = {%s};" %
                 ", ".join(str(d[1]) for _, descs in families for d in descs))
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: gen_family_rows.py family_rows.txt family_rows_gen.h")
    main(sys.argv[1], sys.argv[2])

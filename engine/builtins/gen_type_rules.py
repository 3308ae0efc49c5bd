#!/usr/bin/env python3
"""Turns type_rules.txt into type_rules_gen.h: the CAST rows in table
order, the step rows, the step records and integer ranges by storage class,
the catalog-domain rows by id, and the names of the conversion routines the
rows call.

Checked here: CAST rows run 0, 1, 2, ... and end with the any-to-any row;
class and operation names are known; step rows named by records exist;
catalog-domain ids run 0 to 38; no class has two records or ranges."""
import sys

CLASSES = ["any", "bit", "tiny", "small", "usmall", "int", "uint", "big", "ubig", "num", "float", "double",
           "str", "nstr", "bin", "uuid", "time", "date", "ts", "rid", "varbit", "xml", "none"]
INITIALIZERS = {  # name: (number of integer arguments, number of option arguments)
    "plain": (0, 0), "string": (1, 0), "numeric": (1, 0), "option": (0, 2), "time_string": (0, 1),
    "string_ts": (0, 0), "num_string": (0, 0), "uuid_string": (0, 0), "int_bits": (0, 0),
    "bits_binary": (0, 0), "binary_bits": (0, 0), "bits_string": (0, 0), "nchar_to_string": (0, 0),
    "string_to_nchar": (0, 0),
}


def cls(name, where):
    if name not in CLASSES:
        sys.exit("%s: unknown class %s" % (where, name))
    return CLASSES.index(name)


def main(src, out):
    ops, outops = {}, {}
    casts, steps, records, ranges, catdoms = [], [], {}, {}, []
    routines = ["none"]
    fields, fieldclass, memargs, memclass, cmps, cmpclass = {}, {}, {}, {}, {}, {}

    def conversion(text, where):
        if text.startswith("routine:"):
            name = text[len("routine:"):]
            if name not in routines:
                routines.append(name)
            return ops["routine"], routines.index(name)
        if text not in ops:
            sys.exit("%s: unknown operation %s" % (where, text))
        return ops[text], 0

    def row(words, where):
        head, base = cls(words[0], where), cls(words[1], where)
        arg = head if words[2] == "-" else cls(words[2], where)
        result = cls(words[3], where)
        op, routine = conversion(words[4], where)
        init = words[5]
        if init not in INITIALIZERS:
            sys.exit("%s: unknown initializer %s" % (where, init))
        nint, nopt = INITIALIZERS[init]
        rest = words[6:]
        if len(rest) != nint + nopt and not (init == "option" and len(rest) == 1):
            sys.exit("%s: initializer %s takes %d arguments" % (where, init, nint + nopt))
        n = int(rest[0]) if nint else 0
        opts = rest[nint:] + [None, None]
        return (head, base, arg, result, op, routine, init, n, opts[0], opts[1])

    for number, raw in enumerate(open(src, encoding="utf-8"), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        where = "%s:%d" % (src, number)
        w = line.split()
        kind, w = w[0], w[1:]
        if kind == "op":
            ops[w[0]] = int(w[1])
        elif kind == "outop":
            outops[w[0]] = int(w[1])
        elif kind == "cast":
            if int(w[0]) != len(casts):
                sys.exit("%s: row %s out of order" % (where, w[0]))
            casts.append(row(w[1:], where))
        elif kind == "step":
            steps.append((w[0],) + row(w[1:], where))
        elif kind == "record":
            c = cls(w[0], where)
            if c in records:
                sys.exit("%s: second record of %s" % (where, w[0]))
            names = [s[0] for s in steps]
            for r in w[3:5]:
                if r != "-" and r not in names:
                    sys.exit("%s: unknown step row %s" % (where, r))
            records[c] = (ops[w[1]], ops[w[2]], -1 if w[3] == "-" else names.index(w[3]),
                          -1 if w[4] == "-" else names.index(w[4]))
        elif kind == "range":
            c = cls(w[0], where)
            if c in ranges:
                sys.exit("%s: second range of %s" % (where, w[0]))
            ranges[c] = (int(w[1]), int(w[2]))
        elif kind == "catdom":
            if int(w[0]) != len(catdoms):
                sys.exit("%s: catalog domain %s out of order" % (where, w[0]))
            if w[3] not in outops:
                sys.exit("%s: unknown output operation %s" % (where, w[3]))
            catdoms.append((34 if w[1] == "-" else int(w[1]), cls(w[2], where), outops[w[3]]))
        elif kind == "field":
            if len(w) != 9:
                sys.exit("%s: FORMAT SIZE and seven operations" % where)
            fields[w[0]] = (len(fields), int(w[1]), w[2:9])
        elif kind == "fieldclass":
            fieldclass[cls(w[0], where)] = w[1]
        elif kind == "memarg":
            if len(w) != 6:
                sys.exit("%s: KIND WIDE OWNED and three operations" % where)
            memargs[w[0]] = (len(memargs), int(w[1]), int(w[2]), w[3:6])
        elif kind == "memclass":
            memclass[cls(w[0], where)] = w[1]
        elif kind == "cmp":
            if len(w) != 7:
                sys.exit("%s: FAMILY and six operations" % where)
            cmps[w[0]] = (len(cmps), w[1:7])
        elif kind == "cmpclass":
            cmpclass[cls(w[0], where)] = w[1]
        else:
            sys.exit("%s: unknown line kind %s" % (where, kind))
    last = casts[-1] if casts else None
    if last is None or last[0] != 0 or last[1] != 0 or last[4] != ops["nop"]:
        sys.exit("%s: the table must end with the any-to-any row" % src)
    for c in range(22):
        if fieldclass.get(c) not in fields or memclass.get(c) not in memargs:
            sys.exit("%s: class %s needs a field format and a memory kind" % (src, CLASSES[c]))
        if c in cmpclass and cmpclass[c] not in cmps:
            sys.exit("%s: unknown compare family %s" % (src, cmpclass[c]))
    if "value" not in cmps:
        sys.exit("%s: the value compare family is missing" % src)
    if len(catdoms) != 39:
        sys.exit("%s: 39 catalog domains expected, %d given" % (src, len(catdoms)))

    def cstr(s):
        return "nullptr" if s is None else '"%s"' % s

    def emit_row(f, r):
        head, base, arg, result, op, routine, init, n, o1, o2 = r
        f.write("    {%d, %d, %d, %d, %d, %d, BLT_CAST_INIT_%s, %d, %s, %s},\n" %
                (head, base, arg, result, op, routine, init.upper(), n, cstr(o1), cstr(o2)))

    with open(out, "w", encoding="utf-8") as f:
        f.write("// Generated by gen_type_rules.py from type_rules.txt; do not edit.\n#pragma once\n\n")
        f.write("#include <stdint.h>\n\n")
        f.write("enum : int {\n")
        for name in INITIALIZERS:
            f.write("    BLT_CAST_INIT_%s,\n" % name.upper())
        f.write("};\n\n")
        f.write("enum : int {\n")
        for i, name in enumerate(routines):
            f.write("    BLT_CONV_%s = %d,\n" % (name.upper(), i))
        f.write("    BLT_CONV_COUNT = %d\n};\n\n" % len(routines))
        f.write("static const char *const blt_conversion_names[BLT_CONV_COUNT] = {\n")
        for name in routines:
            f.write('    "%s",\n' % name)
        f.write("};\n\n")
        f.write("struct a_cast_row_data {\n    uint8_t head, base, arg, result;\n    uint32_t op;\n"
                "    uint8_t routine;\n    uint8_t init;\n    int32_t init_n;\n    const char *option1, *option2;\n};\n\n")
        f.write("enum : int { BLT_CAST_ROW_COUNT = %d, BLT_STEP_ROW_COUNT = %d };\n\n" % (len(casts), len(steps)))
        f.write("static const a_cast_row_data blt_cast_rows[BLT_CAST_ROW_COUNT] = {\n")
        for r in casts:
            emit_row(f, r)
        f.write("};\n\n")
        f.write("enum : int {\n")
        for i, s in enumerate(steps):
            f.write("    BLT_STEP_%s = %d,\n" % (s[0].upper(), i))
        f.write("};\n\n")
        f.write("static const a_cast_row_data blt_step_rows[BLT_STEP_ROW_COUNT] = {\n")
        for s in steps:
            emit_row(f, s[1:])
        f.write("};\n\n")
        f.write("struct a_step_record_data {\n    uint32_t widen_op, narrow_op;\n    int8_t widen_row, narrow_row;\n};\n\n")
        f.write("static const a_step_record_data blt_step_records[23] = {\n")
        for c in range(23):
            r = records.get(c, (0, 0, -1, -1))
            f.write("    {%d, %d, %d, %d},  // %s\n" % (r[0], r[1], r[2], r[3], CLASSES[c]))
        f.write("};\n\n")
        f.write("struct a_int_range_data {\n    uint8_t has;\n    uint64_t positive, negative;\n};\n\n")
        f.write("static const a_int_range_data blt_int_ranges[23] = {\n")
        for c in range(23):
            r = ranges.get(c)
            if r is None:
                f.write("    {0, 0, 0},  // %s\n" % CLASSES[c])
            else:
                f.write("    {1, %duLL, %duLL},  // %s\n" % (r[0], r[1], CLASSES[c]))
        f.write("};\n\n")
        f.write("struct a_catalog_domain_data {\n    uint32_t storage_class, output_op, id, data_type;\n};\n\n")
        f.write("static const a_catalog_domain_data blt_catalog_domains[39] = {\n")
        for i, (t, c, o) in enumerate(catdoms):
            f.write("    {%d, %d, %d, %d},\n" % (c, o, i, t))
        f.write("};\n\n")
        def names(ops):
            return ", ".join('"%s"' % o for o in ops)
        f.write("struct a_field_format_data {\n    uint32_t size;\n    const char *ops[7];\n};\n\n")
        f.write("static const a_field_format_data blt_field_formats[%d] = {\n" % len(fields))
        for name, (i, size, ops) in sorted(fields.items(), key=lambda kv: kv[1][0]):
            f.write("    {%d, {%s}},  // %s\n" % (size, names(ops), name))
        f.write("};\n\nstatic const uint8_t blt_class_field_format[22] = {")
        f.write(", ".join(str(fields[fieldclass[c]][0]) for c in range(22)) + "};\n\n")
        f.write("struct a_mem_arg_data {\n    uint32_t wide, owned;\n    const char *ops[3];\n};\n\n")
        f.write("static const a_mem_arg_data blt_mem_args[%d] = {\n" % len(memargs))
        for name, (i, wide, owned, ops) in sorted(memargs.items(), key=lambda kv: kv[1][0]):
            f.write("    {%d, %d, {%s}},  // %s\n" % (wide, owned, names(ops), name))
        f.write("};\n\nstatic const uint8_t blt_class_mem_arg[22] = {")
        f.write(", ".join(str(memargs[memclass[c]][0]) for c in range(22)) + "};\n\n")
        f.write("static const char *const blt_compare_families[%d][6] = {\n" % len(cmps))
        for name, (i, ops) in sorted(cmps.items(), key=lambda kv: kv[1][0]):
            f.write("    {%s},  // %s\n" % (names(ops), name))
        f.write("};\n\nstatic const uint8_t blt_class_compare_family[22] = {")
        f.write(", ".join(str(cmps[cmpclass.get(c, "value")][0]) for c in range(22)) + "};\n\n")
        f.write("enum : uint32_t {\n")
        for name, code in outops.items():
            f.write("    BLT_OUT_%s = %d,\n" % (name.upper(), code))
        f.write("};\n")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: gen_type_rules.py type_rules.txt type_rules_gen.h")
    main(sys.argv[1], sys.argv[2])

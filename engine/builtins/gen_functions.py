#!/usr/bin/env python3
"""Turns functions.txt into function_table_gen.h: the built-in functions
sorted by name (for a binary search) with their numbers, argument ranges,
classes, flags and SQL-flagger words, and the date-part names in code order.

A flagger word: bits 0-9 the levels the built-in conforms at, bits 10-19 its
feature's index, bits 20-31 a number of its own (0x629 plus its built-in id)
that the flagger does not read."""
import sys

FLAG_BITS = {"A": "BLT_FN_AGGREGATE", "R": "BLT_FN_ROWID", "D": "BLT_FN_DATEPART_FIRST", "K": "BLT_FN_RANKING",
             "F": "BLT_FN_FIRST_LAST_VALUE", "P": "BLT_FN_PERCENTILE", "O": "BLT_FN_ORDERED_AGGREGATE",
             "N": "BLT_FN_NAMED_ARGUMENTS"}


def main(src, out):
    functions, parts, features, flagger, builtins = [], [], [], {}, []
    for number, raw in enumerate(open(src, encoding="utf-8"), 1):
        words = raw.split()
        if not words or words[0].startswith("#"):
            continue
        where = "%s:%d" % (src, number)
        if words[0] == "part" and len(words) == 3:
            if len(words) != 3:
                sys.exit("%s: part SHORT LONG" % where)
            parts.append((words[1], words[2]))
            continue
        if words[0] == "feature":
            if len(words) != 2 or words[1] in features:
                sys.exit("%s: feature NAME (once each)" % where)
            features.append(words[1])
            continue
        if words[0] == "builtin":
            if len(words) != 7 or not words[1].isdigit() or int(words[1]) != len(builtins):
                sys.exit("%s: builtin ID NAME MIN MAX BYTE2 BYTE3 (ids 0-251 in order)" % where)
            lo, hi, b2, b3 = int(words[3]), int(words[4]), int(words[5], 16), int(words[6], 16)
            if lo > hi or hi > 99 or b2 > 0xFF or b3 > 0xFF:
                sys.exit("%s: bad property word" % where)
            builtins.append((words[2], lo | hi << 8 | b2 << 16 | b3 << 24))
            continue
        if words[0] == "flagger":
            if len(words) != 5 or not words[2].isdigit() or int(words[2]) > 251 or words[1] in flagger:
                sys.exit("%s: flagger NAME ID LEVELS FEATURE (id 0-251, a name once)" % where)
            if words[4] not in features:
                sys.exit("%s: unknown feature %s" % (where, words[4]))
            levels = int(words[3], 16)
            if levels > 0xFF:
                sys.exit("%s: levels take bits 0-7" % where)
            flagger[words[1]] = (0x629 + int(words[2])) << 20 | features.index(words[4]) << 10 | levels
            continue
        if len(words) != 6 or not all(w.isdigit() for w in words[1:5]):
            sys.exit("%s: name NUMBER MIN MAX CLASS FLAGS" % where)
        name, num, lo, hi, cls, flags = words[0], int(words[1]), int(words[2]), int(words[3]), int(words[4]), words[5]
        if name != name.lower() or lo > hi or num > 251:
            sys.exit("%s: bad function %s" % (where, name))
        bad = [f for f in flags if f not in FLAG_BITS and f != "-"]
        if bad:
            sys.exit("%s: unknown flag %s" % (where, bad[0]))
        functions.append((name, num, lo, hi, cls, [FLAG_BITS[f] for f in flags if f != "-"]))
    names = [f[0] for f in functions]
    numbers = [f[1] for f in functions]
    if len(set(names)) != len(names) or len(set(numbers)) != len(numbers):
        sys.exit("%s: names and numbers must be unique" % src)
    ids = [w >> 20 for w in flagger.values()]
    if len(set(ids)) != len(ids):
        sys.exit("%s: built-in ids of flagger lines must be unique" % src)
    if len(builtins) != 252:
        sys.exit("%s: 252 builtin lines expected, %d found" % (src, len(builtins)))
    for name, num, *_ in functions:
        if num >= len(builtins) or builtins[num][0] != name:
            sys.exit("%s: function %s has number %d, which is not its built-in id" % (src, name, num))
    by_id = {}
    for name, word in flagger.items():
        i = (word >> 20) - 0x629
        if builtins[i][0] != name:
            sys.exit("%s: flagger %s names id %d, which is %s" % (src, name, i, builtins[i][0]))
        by_id[i] = word
    functions.sort(key=lambda f: f[0])
    o = ["// Generated from engine/builtins/functions.txt by gen_functions.py: do not edit.", "#pragma once", "",
         "static const blt_FunctionInfo blt_function_table[] = {"]
    for name, num, lo, hi, cls, flags in functions:
        o.append('    {"%s", %d, %d, %d, %d, %s, 0x%08XU},' % (name, num, lo, hi, cls, " | ".join(flags) if flags else "0",
                                                      flagger.get(name, 0)))
    o += ["};", "", "enum : int { BLT_FUNCTION_COUNT = %d, BLT_DATEPART_COUNT = %d };" % (len(functions), len(parts)),
          "", "static const char *const blt_datepart_names[BLT_DATEPART_COUNT][2] = {"]
    for short, long_name in parts:
        o.append('    {"%s", "%s"},' % (long_name, short))
    o += ["};", "", "// The registry's tables by built-in id (the names end in four nulls).",
          "static const char *const blt_builtin_names[256] = {"]
    o += ['    "%s",' % name for name, _ in builtins] + ["    nullptr, nullptr, nullptr, nullptr,", "};"]
    o += ["static const uint32_t blt_builtin_properties[252] = {"]
    o += ["    0x%08XU,  // %d %s" % (word, i, name) for i, (name, word) in enumerate(builtins)] + ["};"]
    o += ["static const uint32_t blt_builtin_flaggers[252] = {"]
    o += ["    0x%08XU," % by_id.get(i, 0) for i in range(252)] + ["};", ""]
    with open(out, "w", encoding="utf-8") as fh:
        fh.write("\n".join(o))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

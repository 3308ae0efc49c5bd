#!/usr/bin/env python3
"""Turns option_table.txt (value kinds, their words, the built-in option rows) into option_table_gen.h."""
import re
import shlex
import sys

ROWS = 123
FLAG_BITS = {"P": 0x02, "D": 0x04, "T": 0x08, "H": 0x20}
TEXT_KINDS = {"text", "collation", "conversion_failure", "size"}
NUMBER_KINDS = {"integer", "unsigned", "percent", "time_zone_offset"}


def fail(src, n, msg):
    sys.exit("%s:%d: %s" % (src, n, msg))


def number(text):
    return int(text, 0)


def c_text(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main(src, out):
    kinds = {}       # name -> number
    accept = {}      # kind name -> {word (lower case): value}
    show = {}        # kind name -> ([(value, word)], else word or None)
    rows = [None] * ROWS
    for n, raw in enumerate(open(src, encoding="utf-8"), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        parts = shlex.split(line)
        what = parts[0]
        if what == "kind":
            if len(parts) != 3 or not re.fullmatch(r"[a-z_]+", parts[2]):
                fail(src, n, "kind <number> <name>")
            if parts[2] in kinds or number(parts[1]) in kinds.values():
                fail(src, n, "kind given twice")
            kinds[parts[2]] = number(parts[1])
        elif what in ("accept", "show"):
            if len(parts) < 3 or parts[1] not in kinds:
                fail(src, n, "%s needs a known kind and words" % what)
            pairs = [p.split("=", 1) for p in parts[2:]]
            if any(len(p) != 2 for p in pairs):
                fail(src, n, "word=value pairs expected")
            if what == "accept":
                table = accept.setdefault(parts[1], {})
                for word, value in pairs:
                    table[word.lower()] = number(value)
            else:
                listed, other = [], None
                for value, word in pairs:
                    if value == "else":
                        other = word
                    else:
                        listed.append((number(value), word))
                show[parts[1]] = (listed, other)
        elif what == "row":
            r = int(parts[1])
            if r >= ROWS or rows[r] is not None:
                fail(src, n, "row %d out of range or given twice" % r)
            if len(parts) == 3 and parts[2] == "reserved":
                rows[r] = ("", None, 0, None, 0, 0, 0)
                continue
            if len(parts) < 5:
                fail(src, n, "row <row> <name> <kind> <default> [limits] [flags]")
            name, kind, default = parts[2], parts[3], parts[4]
            if not re.fullmatch(r"[a-z][a-z0-9_]*", name):
                fail(src, n, "bad option name %r" % name)
            if kind not in kinds:
                fail(src, n, "unknown kind %r" % kind)
            low = high = flags = 0
            for extra in parts[5:]:
                m = re.fullmatch(r"(-?\d+)\.\.(-?\d+)", extra)
                if m:
                    low, high = int(m.group(1)), int(m.group(2))
                elif re.fullmatch(r"[PDTH]+", extra):
                    for f in extra:
                        flags |= FLAG_BITS[f]
                else:
                    fail(src, n, "bad limits or flags %r" % extra)
            value, text = 0, None
            if default == "none":
                pass
            elif kind in TEXT_KINDS:
                text = default
            elif kind == "keyword_list":
                if default != "empty":
                    fail(src, n, "a keyword list starts empty")
            elif kind == "time_zone_offset":
                if default != "local":
                    fail(src, n, "the time-zone default is the local offset")
            elif kind in NUMBER_KINDS:
                value = int(default) & 0xFFFFFFFF
            else:
                table = accept.get(kind, {})
                if default.lower() not in table:
                    fail(src, n, "default %r is not a word of %s" % (default, kind))
                value = table[default.lower()]
            rows[r] = (name, kind, value, text, flags, low, high)
        else:
            fail(src, n, "unknown line %r" % what)
    missing = [r for r in range(ROWS) if rows[r] is None]
    if missing:
        sys.exit("%s: rows missing: %s" % (src, missing))
    names = [row[0] for row in rows if row[0]]
    if len(set(names)) != len(names):
        sys.exit("%s: an option name is given twice" % src)

    o = ["// Generated from engine/ddl/option_table.txt by gen_option_table.py: do not edit.",
         "#pragma once", "#include <stdint.h>", "",
         "enum : uint32_t { OPT_BUILTIN_ROWS = %d };" % ROWS, "",
         "// Value kinds."]
    o.append("enum : uint32_t {")
    for name, k in sorted(kinds.items(), key=lambda x: x[1]):
        o.append("    OPT_KIND_%s = %d," % (name.upper(), k))
    o.append("};")
    o += ["", "// Option numbers: twice the row."]
    o.append("enum : uint32_t {")
    for r, row in enumerate(rows):
        if row[0]:
            o.append("    OPT_%s = %d," % (row[0].upper(), 2 * r))
    o.append("};")
    o += ["", "// One row per option: name (empty for a reserved row), kind, default",
          "// (stored form; text kinds: default_text, none when null), flags, limits.",
          "struct a_option_row {", "    const char *name;", "    uint32_t kind;", "    uint32_t default_value;",
          "    const char *default_text;", "    uint32_t flags;", "    int32_t minimum;", "    int32_t maximum;", "};",
          "static const a_option_row kOptionRows[OPT_BUILTIN_ROWS] = {"]
    for r, (name, kind, value, text, flags, low, high) in enumerate(rows):
        o.append("    {%s, %d, %uu, %s, 0x%02x, %d, %d},  // %d" % (
            c_text(name), kinds[kind] if kind else 0, value, c_text(text) if text is not None else "nullptr",
            flags, low, high, r))
    o.append("};")
    o += ["", "// The display words of the word kinds: a value listed for its kind shows",
          "// its word; any other value the kind's entry marked other (none: no text).",
          "struct a_option_word {", "    uint32_t kind;", "    uint32_t value;", "    bool other;",
          "    const char *word;", "};", "static const a_option_word kOptionShowWords[] = {"]
    count = 0
    for kind, (listed, other) in show.items():
        for value, word in listed:
            o.append("    {%d, 0x%xu, false, %s}," % (kinds[kind], value, c_text(word)))
            count += 1
        if other is not None:
            o.append("    {%d, 0, true, %s}," % (kinds[kind], c_text(other)))
            count += 1
    o.append("};")
    o.append("enum : uint32_t { OPT_SHOW_WORD_COUNT = %d };" % count)
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(o) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: gen_option_table.py option_table.txt out.h")
    main(sys.argv[1], sys.argv[2])

#!/usr/bin/env python3
"""Turns the locale alias data file into a C++ header of two tables.

Input lines: a canonical locale name, a tab, its aliases separated by
spaces ('#' lines and blank lines are skipped). Output: the canonical
names, and the (alias, canonical index) pairs in file order, with each
canonical name listed first as its own alias so that the first match in
row order wins.
"""
import sys


def c_string(text):
    data = text.encode("utf-8")
    return '"' + "".join(chr(b) if 32 <= b < 127 and chr(b) not in '"\\?' else f"\\{b:03o}"
                         for b in data) + '"'


def main(src, dst):
    rows = []
    with open(src, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            if "\t" not in line:
                sys.exit(f"{src}:{lineno}: expected a canonical name and a tab")
            canon, aliases = line.split("\t", 1)
            if not canon:
                sys.exit(f"{src}:{lineno}: empty canonical name")
            rows.append((canon, aliases.split()))
    out = ["// Generated from utils/config/locale_aliases.txt; do not edit.",
           "#pragma once", "#include <cstdint>", "",
           "static const char* const kLocaleCanonical[] = {"]
    out += [f"    {c_string(c)}," for c, _ in rows]
    out += ["};", "", "struct LocaleAlias { const char* alias; uint16_t canonical; };",
            "static const LocaleAlias kLocaleAliases[] = {"]
    for i, (c, aliases) in enumerate(rows):
        out.append(f"    {{{c_string(c)}, {i}}},")
        out += [f"    {{{c_string(a)}, {i}}}," for a in aliases]
    out += ["};", ""]
    with open(dst + ".tmp", "w") as f:
        f.write("\n".join(out))
    import os
    os.replace(dst + ".tmp", dst)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: gen_locale_aliases.py DATA OUTPUT")
    main(sys.argv[1], sys.argv[2])

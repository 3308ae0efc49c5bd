#!/usr/bin/env python3
"""Turns settings.txt into settings_table_gen.h: the connection settings SET
names directly, in search order, each with its kind and the bits of the
value forms it accepts."""
import sys

FORMS = {"on_off": 1, "integer": 2, "name": 4, "for": 8, "string": 16, "host": 128}


def main(src, out):
    rows = []
    seen = set()
    for raw in open(src, encoding="utf-8"):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        f = line.split()
        if len(f) < 3 or not f[1].isdigit() or not f[0].isidentifier() or f[0] != f[0].lower():
            sys.exit("%s: bad row %r" % (src, line))
        if f[0] in seen:
            sys.exit("%s: setting %r given twice" % (src, f[0]))
        seen.add(f[0])
        bits = 0
        for w in f[2:]:
            if w not in FORMS:
                sys.exit("%s: unknown value form %r in %r" % (src, w, line))
            bits |= FORMS[w]
        rows.append((f[0], int(f[1]), bits))
    o = ["// Generated from engine/parser/settings.txt by gen_settings.py: do not edit.",
         "#pragma once", "#include <stdint.h>", "",
         "struct pa_SettingRow {", "    const char *name;", "    uint8_t kind;", "    uint16_t forms;", "};", "",
         "enum : int { PA_SETTING_ROWS = %d };" % len(rows), "",
         "static const pa_SettingRow pa_setting_rows[PA_SETTING_ROWS] = {"]
    for name, kind, bits in rows:
        o.append('    {"%s", %d, 0x%03x},' % (name, kind, bits))
    o += ["};", ""]
    with open(out, "w", encoding="utf-8") as fh:
        fh.write("\n".join(o))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: gen_settings.py settings.txt settings_table_gen.h")
    main(sys.argv[1], sys.argv[2])

#!/usr/bin/env python3
"""Turns log_opcodes.txt into log_opcodes_gen.h: the LOG_OP_ enumeration of
transaction log record opcodes, whether each belongs to a table, what
recovery does with each, and the record names (for dumps and messages)."""
import sys

# What recovery does with a record, as the enumeration names it.
REPLAY = {"handler": "LOG_REPLAY_BY_HANDLER", "connection": "LOG_REPLAY_CONNECTION_ACTION",
          "action": "LOG_REPLAY_ACTION", "read": "LOG_REPLAY_READ_ONLY"}


def read_rows(src):
    rows = []
    for raw in open(src, encoding="utf-8"):
        line = raw.rstrip("\n")
        if not line.strip() or line.startswith("#"):
            continue
        f = line.split("\t")
        if len(f) != 5 or not f[0].isdigit() or f[2] not in ("yes", "no", "-") or f[3] not in REPLAY:
            sys.exit("%s: bad line %r" % (src, line))
        rows.append((int(f[0]), f[1], f[2], f[3], f[4]))
    if [r[0] for r in rows] != list(range(len(rows))) or len(rows) != 52:
        sys.exit("%s: codes must run 0..51 in order" % src)
    return rows


def main(src, out):
    rows = read_rows(src)
    o = ["// Generated from engine/log/log_opcodes.txt by gen_log_opcodes.py: do not edit.",
         "#pragma once", "#include <stdint.h>", "", "enum : uint8_t {"]
    o += ["    %s = %d," % (r[1], r[0]) for r in rows]
    o += ["};", "", "enum : uint32_t { LOG_OP_COUNT = %d };" % len(rows), "",
          "// 1 when the record belongs to a table.",
          "static const uint8_t log_op_has_table[LOG_OP_COUNT] = {"]
    o.append("    " + " ".join("%d," % (1 if r[2] == "yes" else 0) for r in rows))
    o += ["};", "",
          "// What recovery does with a record: the replay handlers apply it on its",
          "// connection, recovery acts on its connection or on none, or it is read",
          "// and nothing more.",
          "enum : uint8_t { LOG_REPLAY_BY_HANDLER = 0, LOG_REPLAY_CONNECTION_ACTION = 1, LOG_REPLAY_ACTION = 2,",
          "                 LOG_REPLAY_READ_ONLY = 3 };",
          "static const uint8_t log_op_replay[LOG_OP_COUNT] = {"]
    o += ["    %s," % REPLAY[r[3]] for r in rows]
    o += ["};", "", "static const char *const log_op_names[LOG_OP_COUNT] = {"]
    o += ['    "%s",' % r[4] for r in rows]
    o += ["};", ""]
    with open(out, "w", encoding="utf-8") as f:
        f.write("\n".join(o))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: gen_log_opcodes.py log_opcodes.txt out.h")
    main(sys.argv[1], sys.argv[2])

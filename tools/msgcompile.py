#!/usr/bin/env python3
"""Message compiler: turns a message source file into a message resource file.

Source: one message a line, the numeric message id, a tab, the text; lines
starting with '#' and blank lines are ignored. In a text, \\n, \\t and \\\\
stand for a newline, a tab and a backslash. Ids are unique and at most
1048559 (16 strings per block, block numbers are 16-bit); a text is at most
255 bytes once encoded in UTF-8.

Output: the resource file the server's reader loads. Every 16 consecutive
ids form one string-table resource (type 6, name = id // 16 + 1, language
0/0); its data is 16 strings, each a byte count and the bytes. Header: the
magic "TARROWRC" with bit 7 set on each byte, the directory offset, the
resource and type counts, the format version (0 to 3) and, from version 1
on, a 10-byte extended header holding the target system (1).
"""
import argparse
import os
import struct
import sys

MAGIC = bytes(c | 0x80 for c in b"TARROWRC")
MAX_ID = 0xFFFF * 16 - 1
STRING_TABLE = 6


class SourceError(Exception):
    pass


ESCAPES = {"n": "\n", "t": "\t", "\\": "\\"}


def unescape(text, where):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        if i + 1 >= len(text):
            raise SourceError(f"{where}: a lone backslash ends the text")
        n = text[i + 1]
        if n not in ESCAPES:
            raise SourceError(f"{where}: unknown escape \\{n}")
        out.append(ESCAPES[n])
        i += 2
    return "".join(out)


def read_source(path):
    messages = {}
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.rstrip("\n").rstrip("\r")
            where = f"{path}:{lineno}"
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            if "\t" not in line:
                raise SourceError(f"{where}: expected a message id, a tab and the text")
            ident, text = line.split("\t", 1)
            ident = ident.strip()
            if not ident.isdigit():
                raise SourceError(f"{where}: message id '{ident}' is not a number")
            num = int(ident)
            if num > MAX_ID:
                raise SourceError(f"{where}: message id {num} is above {MAX_ID}")
            if num in messages:
                raise SourceError(f"{where}: message id {num} appears twice")
            data = unescape(text, where).encode("utf-8")
            if len(data) > 255:
                raise SourceError(f"{where}: message {num} is {len(data)} bytes, at most 255 fit")
            messages[num] = data
    return messages


def numbered(version, count, number):
    """A directory entry's count and numeric id; version 3 adds two zero bytes."""
    if version == 3:
        return struct.pack("<HBBHBB", count, 0, 0, number, 0, 0)
    return struct.pack("<HBBH", count, 0, 0, number)


def build(messages, version):
    blocks = {}
    for num, data in messages.items():
        blocks.setdefault(num // 16 + 1, [b""] * 16)[num % 16] = data
    names = sorted(blocks)
    header_size = 20 + (10 if version else 0)
    body = bytearray()
    entries = []  # (block name, offset, length)
    for name in names:
        data = b"".join(bytes([len(s)]) + s for s in blocks[name])
        entries.append((name, header_size + len(body), len(data)))
        body += data
    dir_offset = header_size + len(body)

    directory = bytearray(numbered(version, len(entries), STRING_TABLE))
    for name, offset, length in entries:
        if version <= 1:
            directory += struct.pack("<HHIIBBH", 0, 0, offset, length, 0, 0, name)
            continue
        directory += numbered(version, 1, name)
        directory += struct.pack("<HBBHHII", 0, 0, 0, 0, 0, offset, length)

    out = bytearray(MAGIC)
    out += struct.pack("<IHHHH", dir_offset, len(entries), 1, version, 0)
    if version:
        out += struct.pack("<H8x", 1)
    out += body
    out += directory
    return bytes(out)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("source")
    ap.add_argument("output")
    ap.add_argument("--format-version", type=int, default=3, choices=range(4))
    args = ap.parse_args(argv)
    try:
        messages = read_source(args.source)
    except (SourceError, UnicodeDecodeError, OSError) as e:
        print(f"msgcompile: {e}", file=sys.stderr)
        return 1
    data = build(messages, args.format_version)
    tmp = args.output + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

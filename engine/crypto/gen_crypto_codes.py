#!/usr/bin/env python3
"""Turns crypto_codes.tsv into the C++ table of code -> message id and
parameter kind. Usage: gen_crypto_codes.py input.tsv output.h"""
import sys

KINDS = {'none': "'n'", 'text': "'t'", 'detail': "'d'"}


def main(src, dst):
    rows = []
    for line in open(src, encoding='utf-8'):
        line = line.rstrip('\n')
        if not line or line.startswith('#'):
            continue
        code, msg, kind = line.split('\t')[:3]
        rows.append((int(code), int(msg), KINDS[kind]))
    rows.sort()
    if [r[0] for r in rows] != list(range(len(rows))):
        sys.exit('crypto codes must run 0, 1, 2, ... without gaps')
    with open(dst, 'w', encoding='utf-8') as out:
        out.write('// Generated from engine/crypto/crypto_codes.tsv; do not edit.\n#pragma once\n')
        out.write('struct CryptoCodeRow { int msg; char param; };\n')
        out.write('constexpr unsigned kCryptoCodeCount = %d;\n' % len(rows))
        out.write('constexpr CryptoCodeRow kCryptoCodeRows[] = {\n')
        for code, msg, kind in rows:
            out.write('    {%d, %s},  // %d\n' % (msg, kind, code))
        out.write('};\n')


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])

#!/usr/bin/env python3
"""Reference for the legacy 36-byte password hash, written from its
description independently of the C++ code. Usage: salt user password fold
(salt as a decimal number, fold 0 or 1); prints the hash in hex."""
import sys

FILL = 0x5A
MIX = [0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4,
       0xAB1C5ED5, 0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74]
M32 = 0xFFFFFFFF


def lower(bs):
    return bytes(c + 32 if 65 <= c <= 90 else c for c in bs)


def legacy_hash(salt, user, password, fold):
    name = lower(user)
    pw = lower(password) if fold else password
    n, m = len(name), len(pw)
    s = [(salt >> (8 * j)) & 0xFF for j in range(4)]
    w = [FILL] * 32
    b = FILL
    for i, c in enumerate(name):
        b = (b + (c ^ (i & 0xFF))) & 0xFF
    for j, c in enumerate(pw):
        b = (b + (c ^ ((n + j) & 0xFF))) & 0xFF
    for j in range(4):
        b = (b + (s[j] ^ ((n + m + j) & 0xFF))) & 0xFF
    w[0] = b
    values = [(c + i + 1) & 0xFF for i, c in enumerate(name)] + \
             [(c + j + 1) & 0xFF for j, c in enumerate(pw)] + s
    p, past_end = 1, False
    while not past_end:
        for v in values:
            w[p] ^= v
            if p == 31:
                p, past_end = 0, True
            else:
                p += 1
    words = [int.from_bytes(bytes(w[4 * k:4 * k + 4]), 'little') for k in range(8)]
    a, t = salt, 0
    for _ in range(5):
        for k in range(8):
            if a % 3 == 0:
                a ^= MIX[t]
                words[k] = (words[k] + a) & M32
            elif a % 3 == 1:
                a = (a + MIX[t]) & M32
                words[k] = (words[k] * a) & M32
            else:
                a = (a * MIX[t]) & M32
                words[k] ^= a
            t = (t + 1) % 13
    w = list(b''.join(x.to_bytes(4, 'little') for x in words))
    lead = w[0]
    d = lead
    while d % 5 == 0 or d % 7 == 0:
        d += 1
    out = [0] * 36
    out[0] = lead
    for k in range(1, 32):
        out[1 + (k * d) % 35] = w[k]
    for j in range(4):
        out[1 + ((32 + j) * d) % 35] = s[j]
    return bytes(out)


if __name__ == '__main__':
    salt, user, password, fold = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4] == '1'
    print(legacy_hash(salt, user.encode(), password.encode(), fold).hex())

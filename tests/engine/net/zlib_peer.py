#!/usr/bin/env python3
"""zlib with the stream settings of compressed packets (level 9, deflate,
12-bit window, memory level 5), for checking our streams against it.

  stream HEX...   one stream over the bodies given, each followed by a
                  partial flush; prints the concatenated output as hex
  bomb N          N zero bytes through one stream and a partial flush, hex
"""
import sys
import zlib


def main():
    z = zlib.compressobj(9, zlib.DEFLATED, 12, 5)
    if sys.argv[1] == "stream":
        out = b""
        for body in sys.argv[2:]:
            out += z.compress(bytes.fromhex(body)) + z.flush(zlib.Z_PARTIAL_FLUSH)
        print(out.hex())
    elif sys.argv[1] == "bomb":
        print((z.compress(bytes(int(sys.argv[2]))) + z.flush(zlib.Z_PARTIAL_FLUSH)).hex())


if __name__ == "__main__":
    main()

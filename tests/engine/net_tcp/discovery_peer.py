#!/usr/bin/env python3
"""A discovery peer written from the packet layouts alone (not from the
server's code): builds requests of each framing, sends them over UDP or TCP
to the loopback and prints what came back.

  build KIND NAME                 print the request as hex
  udp PORT KIND NAME [DATABASE]   send it, print each reply datagram as hex
                                  (one line; "none" when nothing came)
  tcp PORT WANTED [DATABASE]      send a TDS request carrying item 8 on a TCP
                                  connection, print the reply (or "none")
  decode HEX                      print the items of a packet, one a line

KIND is text, legacy or tds.
"""
import socket
import struct
import sys
import time

TAG_REQUEST = b"STRMBROAD"
TAG_RESPONSE = b"STRMBRESP"
LEGACY_REQUEST = b"_OV60SPXBROAD_"
TDS_TAG = b"CONNECTIONLESS_TDS"


def item(kind, data):
    return bytes([kind, len(data)]) + data


def text(value):
    return value.encode() + b"\0"


def block(version, items):
    return struct.pack(">HHH", 4, version, len(items)) + b"".join(items)


def text_request(name):
    # Items 0, 1, 3, 4, 7 and 9 of a new text request: version 1, port 0,
    # item 3 = 2, item 4 = 0, item 7 = 1001, item 9 empty.
    items = [item(0, text(name)), item(1, struct.pack(">H", 0)), item(3, b"\x02"),
             item(4, struct.pack(">Q", 0)), item(7, struct.pack(">H", 1001)), item(9, b"")]
    return TAG_REQUEST + text(name) + block(1, items)


def tds_request(name=None, wanted=None, database=None, tds_value=1):
    items = []
    if name is not None:
        items.append(item(0, text(name)))
    items += [item(1, struct.pack(">H", 0)), item(3, b"\x02"), item(4, struct.pack(">Q", 0))]
    if database is not None:
        items.append(item(6, text(database)))
    items.append(item(7, struct.pack(">H", 1001)))
    if wanted is not None:
        items.append(item(8, text(wanted)))
    body = bytes([18]) + TDS_TAG + struct.pack(">I", tds_value) + b"\x00" + block(5, items)
    return bytes([27, 0]) + struct.pack(">H", 8 + len(body)) + b"\0\0\0\0" + body


def legacy_request(name):
    return LEGACY_REQUEST + text(name)


def build(kind, name, database=None):
    if kind == "text":
        return text_request(name)
    if kind == "legacy":
        return legacy_request(name)
    return tds_request(name=name or None, database=database)


def decode(packet):
    """The items of a response as (type, bytes) pairs, and its framing."""
    if packet.startswith(TAG_RESPONSE):
        rest = packet[len(TAG_RESPONSE):]
        end = rest.index(b"\0")
        out = [("tag", "text"), ("name", rest[:end].decode())]
        rest = rest[end + 1:]
    elif packet.startswith(b"_OV60SPXBRESP_"):
        rest = packet[14:]
        return [("tag", "legacy"), ("name", rest[:rest.index(b"\0")].decode())]
    else:
        assert packet[0] == 27 and struct.unpack(">H", packet[2:4])[0] == len(packet)
        assert packet[8] == 18 and packet[9:27] == TDS_TAG
        out = [("tag", "tds"), ("tds", struct.unpack(">I", packet[27:31])[0]), ("mark", packet[31])]
        rest = packet[32:]
    if not rest:
        return out
    header, version, count = struct.unpack(">HHH", rest[:6])
    out.append(("version", version))
    rest = rest[2 + header:]
    for _ in range(count):
        kind, n = rest[0], rest[1]
        data = rest[2:2 + n]
        rest = rest[2 + n:]
        if kind in (0, 2, 6, 8):
            out.append((str(kind), data.rstrip(b"\0").decode()))
        elif kind in (1, 5, 7):
            out.append((str(kind), struct.unpack(">H", data)[0]))
        elif kind == 3:
            out.append(("3", data[0]))
        else:
            out.append((str(kind), data.hex()))
    assert not rest
    return out


def udp(port, kind, name, database=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.sendto(build(kind, name, database), ("127.0.0.1", port))
    replies = []
    deadline = time.time() + 3.0
    while time.time() < deadline:
        s.settimeout(max(0.05, deadline - time.time()))
        try:
            data, _ = s.recvfrom(2048)
        except socket.timeout:
            break
        replies.append(data.hex())
        # Anything more that comes within a moment counts too.
        deadline = min(deadline, time.time() + 0.7)
    print(" ".join(replies) if replies else "none")


def tcp(port, wanted, database=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(tds_request(wanted=wanted, database=database))
    s.settimeout(3.0)
    data = b""
    try:
        while len(data) < 4 or len(data) < struct.unpack(">H", data[2:4])[0]:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        pass
    print(data.hex() if data else "none")


def main():
    verb = sys.argv[1]
    if verb == "build":
        print(build(sys.argv[2], sys.argv[3]).hex())
    elif verb == "udp":
        udp(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5] if len(sys.argv) > 5 else None)
    elif verb == "tcp":
        tcp(int(sys.argv[2]), sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None)
    elif verb == "decode":
        for key, value in decode(bytes.fromhex(sys.argv[2])):
            print("%s=%s" % (key, value))


if __name__ == "__main__":
    main()

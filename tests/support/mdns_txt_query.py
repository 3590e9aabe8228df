#!/usr/bin/env python3
"""Asks the local link for one DNS-SD service instance's TXT record by a
legacy unicast mDNS query and prints its strings in wire order, one line each
("txt <hex of the string>"), or "none" when no answer came (the query goes
out each second for 10 s).

usage: mdns_txt_query.py INSTANCE TYPE [DOMAIN]
       (INSTANCE in UTF-8 as published, TYPE as "_x._udp", DOMAIN "local")
"""
import os
import select
import socket
import struct
import sys
import time


def encode_name(labels):
    out = b""
    for label in labels:
        raw = label.encode("utf-8")
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def skip_name(msg, pos):
    while True:
        n = msg[pos]
        if n == 0:
            return pos + 1
        if n & 0xC0 == 0xC0:
            return pos + 2
        pos += 1 + n


def main():
    instance, stype = sys.argv[1], sys.argv[2]
    domain = sys.argv[3] if len(sys.argv) > 3 else "local"
    labels = [instance] + stype.split(".") + [domain]
    qid = os.getpid() & 0xFFFF
    query = struct.pack("!HHHHHH", qid, 0, 1, 0, 0, 0) + encode_name(labels) + struct.pack("!HH", 16, 1)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", 0))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    # The query goes out again each second, for 10 s at the most.
    give_up = time.monotonic() + 10.0
    while time.monotonic() < give_up:
        sock.sendto(query, ("224.0.0.251", 5353))
        end = min(time.monotonic() + 1.0, give_up)
        while time.monotonic() < end:
            ready, _, _ = select.select([sock], [], [], max(0.0, end - time.monotonic()))
            if not ready:
                break
            msg, _ = sock.recvfrom(9000)
            rid, flags, qd, an, ns, ar = struct.unpack("!HHHHHH", msg[:12])
            if rid != qid or an == 0:
                continue
            pos = 12
            for _ in range(qd):
                pos = skip_name(msg, pos) + 4
            for _ in range(an):
                pos = skip_name(msg, pos)
                rtype, rclass, ttl, rdlen = struct.unpack("!HHIH", msg[pos : pos + 10])
                pos += 10
                rdata = msg[pos : pos + rdlen]
                pos += rdlen
                if rtype != 16:
                    continue
                i = 0
                while i < len(rdata):
                    n = rdata[i]
                    print("txt " + rdata[i + 1 : i + 1 + n].hex())
                    i += 1 + n
                return 0
    print("none")
    return 1


if __name__ == "__main__":
    sys.exit(main())

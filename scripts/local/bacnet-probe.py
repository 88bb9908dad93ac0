#!/usr/bin/env python3
"""Asks a BACnet/IP device who it is and what its Device object is called.

    bacnet-probe.py HOST [PORT] [INSTANCE]

Sends a Who-Is and a ReadProperty of the Device's Object_Name to HOST:PORT (default 47808, device
10000) and prints the answers. Used by the local run to reach bacnet-gate.
"""
import socket
import struct
import sys


def bvlc_unicast(npdu: bytes) -> bytes:
    return struct.pack("!BBH", 0x81, 0x0A, 4 + len(npdu)) + npdu


def ask(sock, address, npdu):
    sock.sendto(bvlc_unicast(npdu), address)
    try:
        answer, _ = sock.recvfrom(1500)
    except socket.timeout:
        return None
    return answer


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    host = sys.argv[1]
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 47808
    instance = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(3)
    sock.bind(("", 0))
    address = (host, port)

    i_am = ask(sock, address, bytes.fromhex("01001008"))
    # An unconfirmed I-Am (10 00), then the device's object identifier (application tag 12, 4 octets).
    at = i_am.find(b"\x10\x00\xc4") if i_am else -1
    if at < 0 or len(i_am) < at + 7:
        sys.exit("no I-Am came back")
    print("I-Am: device", struct.unpack("!I", i_am[at + 3:at + 7])[0] & 0x3FFFFF)

    device_id = struct.pack("!I", (8 << 22) | instance)
    # Confirmed ReadProperty (invoke id 1) of (device, instance) Object_Name.
    answer = ask(sock, address, bytes.fromhex("0104") + b"\x00\x05\x01\x0c\x0c" + device_id + b"\x19\x4d")
    if answer is None:
        sys.exit("no answer to ReadProperty")
    apdu = answer[6:]
    if apdu[:1] != b"\x30":
        sys.exit(f"ReadProperty answered {answer.hex()}")
    # ... 3e, then the character string (application tag 7, length in the tag or the next octet), 3f.
    value = apdu[apdu.index(0x3E) + 1:-1]
    length = value[0] & 0x07
    start = 1
    if length == 5:
        length, start = value[1], 2
    print("Object_Name:", value[start + 1:start + length].decode("utf-8", "replace"))


if __name__ == "__main__":
    main()

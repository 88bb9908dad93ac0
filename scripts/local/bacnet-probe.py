#!/usr/bin/env python3
"""Asks a BACnet/IP device who it is, what its Device object is called and, on request, the present
value of one of its objects.

    bacnet-probe.py HOST [--port 47808] [--device 10000] [--network N] [--read TYPE:INSTANCE]

Sends a Who-Is and a ReadProperty of the Device's Object_Name to HOST:PORT and prints the answers.
--read also reads Present_Value of one object of that device: TYPE is analog-input (ai), analog-output
(ao), analog-value (av), binary-input (bi), binary-output (bo), binary-value (bv), accumulator or
characterstring-value (csv). --network sends the reads through the gateway's router to the virtual
device --device on the virtual network N (device mode; its station address is its instance number).
Used by the local run to reach bacnet-gate.
"""
import argparse
import socket
import struct
import sys

OBJECT_TYPES = {
    "analog-input": 0, "ai": 0, "analog-output": 1, "ao": 1, "analog-value": 2, "av": 2,
    "binary-input": 3, "bi": 3, "binary-output": 4, "bo": 4, "binary-value": 5, "bv": 5,
    "device": 8, "accumulator": 23, "characterstring-value": 40, "csv": 40,
}
OBJECT_NAME, PRESENT_VALUE = 77, 85


def bvlc_unicast(npdu: bytes) -> bytes:
    return struct.pack("!BBH", 0x81, 0x0A, 4 + len(npdu)) + npdu


def npdu_header(network, station):
    """Version 1; expecting a reply; with a destination network and station when routed."""
    if network is None:
        return bytes([0x01, 0x04])
    address = struct.pack("!I", station)
    return bytes([0x01, 0x24]) + struct.pack("!HB", network, len(address)) + address + b"\xff"


def apdu_of(datagram: bytes) -> bytes:
    """The APDU of a BVLC datagram, after the NPDU's optional destination and source."""
    npdu = datagram[4:]
    control, at = npdu[1], 2
    if control & 0x20:  # destination network, address length, address
        at += 3 + npdu[at + 2]
    if control & 0x08:  # source network, address length, address
        at += 3 + npdu[at + 2]
    if control & 0x20:  # hop count
        at += 1
    return npdu[at:]


def ask(sock, address, npdu):
    sock.sendto(bvlc_unicast(npdu), address)
    try:
        answer, _ = sock.recvfrom(1500)
    except socket.timeout:
        return None
    return answer


def decode_value(data: bytes):
    """One application-tagged value: the types the gateway's objects answer with."""
    tag, length = data[0] >> 4, data[0] & 0x07
    start = 1
    if length == 5:
        length, start = data[1], 2
    body = data[start:start + length]
    if tag == 4:
        return round(struct.unpack("!f", body)[0], 4)
    if tag == 5:
        return struct.unpack("!d", body)[0]
    if tag in (2, 9):  # unsigned, enumerated
        value = int.from_bytes(body, "big")
        return {0: "inactive", 1: "active"}.get(value, value) if tag == 9 else value
    if tag == 7:
        return body[1:].decode("utf-8", "replace")
    return body.hex()


def read_property(sock, address, header, object_type, instance, prop, invoke):
    object_id = struct.pack("!I", (object_type << 22) | instance)
    request = header + bytes([0x00, 0x05, invoke, 0x0C, 0x0C]) + object_id + bytes([0x19, prop])
    answer = ask(sock, address, request)
    if answer is None:
        sys.exit("no answer to ReadProperty")
    apdu = apdu_of(answer)
    if apdu[:1] != b"\x30":
        sys.exit(f"ReadProperty answered {answer.hex()} (an error or reject: no such object?)")
    # ... 3e, the value, 3f.
    return decode_value(apdu[apdu.index(0x3E) + 1:-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("host")
    parser.add_argument("--port", type=int, default=47808)
    parser.add_argument("--device", type=int, default=10000)
    parser.add_argument("--network", type=int)
    parser.add_argument("--read", metavar="TYPE:INSTANCE")
    args = parser.parse_args()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(3)
    sock.bind(("", 0))
    address = (args.host, args.port)

    i_am = ask(sock, address, bytes.fromhex("01001008"))
    # An unconfirmed I-Am (10 00), then the device's object identifier (application tag 12, 4 octets).
    at = i_am.find(b"\x10\x00\xc4") if i_am else -1
    if at < 0 or len(i_am) < at + 7:
        sys.exit("no I-Am came back")
    print("I-Am: device", struct.unpack("!I", i_am[at + 3:at + 7])[0] & 0x3FFFFF)

    header = npdu_header(args.network, args.device)
    print("Object_Name:", read_property(sock, address, header, 8, args.device, OBJECT_NAME, 1))
    if args.read:
        kind, _, number = args.read.partition(":")
        if kind not in OBJECT_TYPES or not number.isdigit():
            sys.exit(f"--read {args.read}: TYPE:INSTANCE, TYPE one of {', '.join(OBJECT_TYPES)}")
        value = read_property(sock, address, header, OBJECT_TYPES[kind], int(number), PRESENT_VALUE, 2)
        print(f"{kind} {number} Present_Value:", value)


if __name__ == "__main__":
    main()

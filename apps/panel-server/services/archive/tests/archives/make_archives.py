#!/usr/bin/python3
"""Makes the sample ZIP archives of the archive reader's tests.

Ordinary archives come from Python's zipfile; hostile ones, which zipfile refuses to make (lying or
missing sizes, ZIP64 sizes, the encryption flag), are laid out byte by byte after PKWARE's APPNOTE.
Every time stamp is fixed, so the outputs are the same at every run.

The samples of the sensor-profile bundle import go to the subfolder "bundles": profiles in loose
folders, in nested bundle ZIPs and at the root, with the clutter that operating systems add, and the
nested archives that break the rules.

Usage: make_archives.py [output folder]   (default: the folder of this script)
"""

import io
import os
import struct
import sys
import warnings
import zipfile
import zlib

DATE = (1980, 1, 1, 0, 0, 0)
UNIX = 3
S_IFREG, S_IFDIR, S_IFLNK = 0o100000, 0o040000, 0o120000


def info(name, mode=S_IFREG | 0o644, method=zipfile.ZIP_STORED):
    zi = zipfile.ZipInfo(name, DATE)
    zi.create_system = UNIX
    zi.external_attr = mode << 16
    if mode & S_IFDIR == S_IFDIR:
        zi.external_attr |= 0x10
    zi.compress_type = method
    return zi


def with_zipfile(path, entries):
    """entries: (ZipInfo, bytes) pairs; path may also be a binary file object."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # zipfile warns about duplicate names, which one sample wants
        with zipfile.ZipFile(path, "w") as zf:
            for zi, data in entries:
                zf.writestr(zi, data, compresslevel=9 if zi.compress_type == zipfile.ZIP_DEFLATED else None)


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def raw_zip(path, entries):
    """Hand-made archive. Each entry is a dict: name (str, or bytes as they are), data (bytes, as stored), method (0 or 8),
    crc, size (announced uncompressed size), flags, zip64 (sizes in a ZIP64 extra field),
    descriptor (sizes only in a data descriptor after the data, none in the local header),
    signature (of the local header, to damage it)."""
    out = bytearray()
    central = bytearray()
    for e in entries:
        name = e["name"] if isinstance(e["name"], bytes) else e["name"].encode("utf-8")
        data = e["data"]
        method = e.get("method", 0)
        crc = e.get("crc", zlib.crc32(data))
        size = e["size"]
        flags = e.get("flags", 0)
        zip64 = e.get("zip64", False)
        descriptor = e.get("descriptor", False)
        if descriptor:
            flags |= 0x08
        offset = len(out)
        if zip64:
            extra = struct.pack("<HHQQ", 0x0001, 16, size, len(data))
            lh_crc, lh_csize, lh_size = crc, 0xFFFFFFFF, 0xFFFFFFFF
            version = 45
        else:
            extra = b""
            lh_crc, lh_csize, lh_size = crc, len(data), size
            version = 20
        if descriptor:
            lh_crc, lh_csize, lh_size = 0, 0, 0
        out += struct.pack("<IHHHHHIIIHH", e.get("signature", 0x04034B50), version, flags, method, 0, 0x21,
                           lh_crc, lh_csize, lh_size, len(name), len(extra))
        out += name + extra + data
        if descriptor:
            out += struct.pack("<IIII", 0x08074B50, crc, len(data), size)
        cd_csize, cd_size = (0xFFFFFFFF, 0xFFFFFFFF) if zip64 else (len(data), e.get("central_size", size))
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (UNIX << 8) | version, version, flags,
                               method, 0, 0x21, crc, cd_csize, cd_size, len(name), len(extra), 0, 0, 0,
                               (S_IFREG | 0o644) << 16, offset)
        central += name + extra
    cd_offset = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), cd_offset, 0)
    with open(path, "wb") as f:
        f.write(out)


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    at = lambda name: os.path.join(folder, name)

    for sample, name in [("traversal", "../x"), ("absolute", "/etc/x"), ("double_slash", "a//b"),
                         ("drive", "d:x"), ("control", "a\x01b"), ("backslash", "a\\b"),
                         ("accented", "caf\u00e9.txt")]:
        with_zipfile(at(sample + ".zip"), [(info(name), b"content of " + name.encode("utf-8"))])

    with_zipfile(at("empty.zip"), [])
    with_zipfile(at("three.zip"), [(info("a.txt"), b"alpha\n"), (info("b/", S_IFDIR | 0o755), b""),
                                   (info("b/c.bin", method=zipfile.ZIP_DEFLATED), bytes(range(256)) * 40)])
    with_zipfile(at("many.zip"), [(info("f%04d" % i), b"") for i in range(1001)])
    with_zipfile(at("docs.zip"), [(info("docs/", S_IFDIR | 0o755), b""), (info("docs"), b"a file")])
    with_zipfile(at("duplicate.zip"), [(info("a.txt"), b"first"), (info("a.txt"), b"second")])
    with_zipfile(at("symlink.zip"), [(info("link", S_IFLNK | 0o777), b"/etc/passwd")])
    # 16 MiB of zeros in about 16 KiB, sizes told truthfully.
    with_zipfile(at("bomb.zip"), [(info("zeros.bin", method=zipfile.ZIP_DEFLATED), bytes(16 << 20))])

    bomb = bytes(16 << 20)
    raw_zip(at("bomb_lying.zip"), [dict(name="zeros.bin", data=deflate(bomb), method=8, crc=zlib.crc32(bomb),
                                        size=100)])
    # libarchive checks the size itself, but only when the whole content is out: a small lie it catches,
    # a large one reaches the reader chunk by chunk.
    small_lie = b"A" * 65536
    raw_zip(at("small_lie.zip"), [dict(name="big.txt", data=deflate(small_lie), method=8,
                                       crc=zlib.crc32(small_lie), size=10)])
    big = b"A" * (1 << 20)
    raw_zip(at("lying_size.zip"), [dict(name="big.txt", data=deflate(big), method=8, crc=zlib.crc32(big),
                                        size=10)])
    # Sizes only in a data descriptor after the content, and none (0) in the central directory.
    raw_zip(at("no_size.zip"), [dict(name="big.txt", data=deflate(big), method=8, crc=zlib.crc32(big),
                                     size=len(big), central_size=0, descriptor=True)])
    part = b"B" * 600
    raw_zip(at("lying_total.zip"), [dict(name="a.txt", data=part, size=len(part)),
                                    dict(name="b.txt", data=deflate(big), method=8, crc=zlib.crc32(big),
                                         size=10)])
    raw_zip(at("two_600.zip"), [dict(name="a.txt", data=part, size=len(part)),
                                dict(name="b.txt", data=part, size=len(part))])
    # Above 4 GiB by 16 bytes: a comparison cut to 32 bits would see 16.
    small = b"tiny"
    raw_zip(at("huge_declared.zip"), [dict(name="huge.bin", data=deflate(small), method=8, crc=zlib.crc32(small),
                                           size=(1 << 32) + 16, zip64=True)])
    raw_zip(at("bad_header.zip"), [dict(name="a.txt", data=b"good", size=4),
                                   dict(name="b.txt", data=b"damaged", size=7, signature=0x04034B51)])
    # Flagged as UTF-8, but the bytes are Latin-1.
    raw_zip(at("bad_utf8.zip"), [dict(name=b"caf\xe9.txt", data=b"x", size=1, flags=0x800)])
    raw_zip(at("encrypted.zip"), [dict(name="secret.txt", data=b"\x00" * 12 + b"ciphertext", size=10, flags=0x01)])

    with open(at("damaged.zip"), "wb") as f:
        f.write(b"PK\x03\x04 this is not an archive")

    make_bundles(at("bundles"))


# --- Sensor-profile bundles -------------------------------------------------------------------------

CODEC = b"function decodeUplink(input) {\n  return { data: { level: input.bytes[0] } };\n}\n"
# A third-party mapping: one configuration register.
MAPPING = (b'{"config": {"fields": [{"name": "tx_period", "description": "Period", "data_type": "NUMBER",'
           b' "numeric_type": "UINT16", "access_mode": "R/W", "protocol_specific": {"modbus":'
           b' {"register_type": "holding"}, "bacnet": {"object_type": "analogValue"}}}]}}\n')
BOM = b"\xef\xbb\xbf"
HEADER = b"Profile name;LoRaWAN class;LoRaWAN version;Regional parameters;Join type;Confirmed downlinks\n"


def props(name):
    return BOM + HEADER + name.encode("utf-8") + b";A;1.0.3;RP002_1_0_3;OTAA;false\n"


def profile(folder, name, codec=CODEC, mapping=MAPPING, names=("codec.js", "mapping.json", "props.csv")):
    """The three files of one profile in a folder ("" for the root), with the given file names; a None
    content leaves that file out."""
    prefix = folder + "/" if folder else ""
    out = [(info(prefix, S_IFDIR | 0o755), b"")] if folder else []
    for file_name, data in zip(names, (codec, mapping, props(name))):
        if data is not None:
            out.append((info(prefix + file_name, method=zipfile.ZIP_DEFLATED), data))
    return out


def zip_bytes(entries):
    buffer = io.BytesIO()
    with_zipfile(buffer, entries)
    return buffer.getvalue()


def raw_bytes(entries):
    buffer_path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "make_archives_%d.zip" % os.getpid())
    raw_zip(buffer_path, entries)
    with open(buffer_path, "rb") as f:
        data = f.read()
    os.remove(buffer_path)
    return data


def nested(path, entries):
    return (info(path), zip_bytes(entries))


def make_bundles(folder):
    os.makedirs(folder, exist_ok=True)
    at = lambda name: os.path.join(folder, name)
    zeros = lambda size: bytes(size)

    with_zipfile(at("folders_and_nested.zip"), profile("Beta", "Beta sensor") + profile("Alpha", "Alpha sensor") +
                 [nested("Gamma.zip", profile("", "Gamma sensor"))])
    with_zipfile(at("two_folders.zip"), profile("Alpha", "Alpha sensor") + profile("Beta", "Beta sensor"))
    with_zipfile(at("packs.zip"), [nested("Solo.zip", profile("X", "Solo sensor")),
                                   nested("Pack.zip", profile("One", "One sensor") + profile("Two", "Two sensor"))])
    with_zipfile(at("root.zip"), profile("", "Root sensor"))
    with_zipfile(at("root_without_mapping.zip"), profile("", "Root sensor", mapping=None))
    with_zipfile(at("missing.zip"), profile("Named", "Named sensor", mapping=None) +
                 [(info("Bare/codec.js"), CODEC)])
    with_zipfile(at("letter_case.zip"),
                 profile("Upper", "Upper sensor", names=("CODEC.JS", "Mapping.Json", "PROPS.csv")) +
                 [(info("Upper/codec.js.bak"), b"old"), (info("Upper/codec.json"), b"{}"),
                  (info("Sensor/codec.js"), CODEC), (info("sensor/mapping.json"), MAPPING)])
    with_zipfile(at("codec_twice.zip"), profile("Dup", "Dup sensor") + [(info("Dup/Codec.js"), b"// second\n")])
    with_zipfile(at("clutter.zip"), profile("Alpha", "Alpha sensor") +
                 [(info("__MACOSX/Alpha/._codec.js"), b"\x00\x05\x16\x07"), (info("Alpha/._props.csv"), b"\x00"),
                  (info("Alpha/.DS_Store"), b"\x00\x00"), (info("__MACOSX/._Gamma.zip"), b"not a zip"),
                  (info("Thumbs.db"), b"\x00")])
    with_zipfile(at("unrelated.zip"), [(info("readme.txt"), b"hello"), (info("docs/a.txt"), b"a")])
    # One entry a byte over the upload's 4 MiB, in a few KiB.
    with_zipfile(at("big_entry.zip"), profile("Alpha", "Alpha sensor") +
                 [(info("Alpha/padding.bin", method=zipfile.ZIP_DEFLATED), zeros((4 << 20) + 1))])
    # Six nested bundles of 3 MiB and a little each: five fit in the 16 MiB nested budget, the sixth not.
    pads = lambda: [(info("pad%d.bin" % i, method=zipfile.ZIP_DEFLATED), zeros(1 << 20)) for i in range(3)]
    with_zipfile(at("nested_budget.zip"),
                 [nested("N%d.zip" % i, profile("", "Budget %d" % i) + pads()) for i in range(1, 7)])
    with_zipfile(at("not_zip_nested.zip"), profile("Alpha", "Alpha sensor") +
                 [(info("Broken.zip"), b"this is not a zip archive")])
    with_zipfile(at("broken_mapping.zip"), profile("Bad", "Bad sensor", mapping=b'{"uplink": ') +
                 profile("Good", "Good sensor"))
    # The upload's guard inside nested bundles: a path that climbs out, an entry larger than it says and
    # than a nested bundle may hold, and more entries than a nested bundle may have.
    lie = b"A" * (2 << 20)
    with_zipfile(at("nested_unsafe.zip"), profile("Good", "Good sensor") + [
        nested("Climb.zip", profile("", "Climb sensor") + [(info("../evil.txt"), b"x")]),
        (info("Liar.zip"), raw_bytes([dict(name="codec.js", data=deflate(lie), method=8, crc=zlib.crc32(lie),
                                           size=10)])),
        nested("Crowd.zip", profile("", "Crowd sensor") + [(info("f%02d" % i), b"") for i in range(62)])])
    # A bundle inside a nested bundle is not opened.
    with_zipfile(at("nested_twice.zip"), [nested("Outer.zip", [nested("Inner.zip", profile("", "Inner sensor"))])])


if __name__ == "__main__":
    main()

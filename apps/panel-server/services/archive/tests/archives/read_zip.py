#!/usr/bin/python3
"""Reads a ZIP archive with Python's zipfile, checks every CRC, and prints one line per entry:
the name's UTF-8 bytes in hex, the compression method number, and the content in hex (a dash when
empty). A damaged archive ends with exit status 1 and the reason on standard error.

Usage: read_zip.py archive.zip
"""

import sys
import zipfile

try:
    with zipfile.ZipFile(sys.argv[1]) as zf:
        bad = zf.testzip()
        if bad is not None:
            sys.exit("bad CRC: " + bad)
        for zi in zf.infolist():
            data = zf.read(zi)
            print(zi.filename.encode("utf-8").hex(), zi.compress_type, data.hex() or "-")
except zipfile.BadZipFile as e:
    sys.exit("bad archive: " + str(e))

#!/usr/bin/env python3
"""The 32-bit scan of scripts/lint.sh, run inside the armhf build root: every unit of the tree's programs
and libraries (not the tests, benchmarks, fuzz targets or test tools) compiled by clang for
arm-linux-gnueabihf with the armhf build's own flags, with -Wshorten-64-to-32 as the only warning: on the
board `long` and `size_t` are 32 bits, so a 64-bit duration, time or byte count narrowed into one shows.
Usage: scan32.py <compile_commands.json> [jobs]. Prints each finding in our sources and their count;
exits 1 when there is one."""
import concurrent.futures
import json
import re
import shlex
import subprocess
import sys

SKIPPED = re.compile(r"/(tests|bench|fuzz|testing|tools)/")
FINDING = re.compile(r"^(/src/[^:]+):(\d+):(\d+): warning: (.*) \[-Wshorten-64-to-32\]$")


def scan(entry):
    words = shlex.split(entry["command"])
    flags = []
    skip = False
    for word in words[1:]:
        if skip:
            skip = False
            continue
        if word in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if word in ("-c", "-MD", "-MMD") or word.startswith("-W") or word == entry["file"]:
            continue
        flags.append(word)
    command = ["clang++", "--target=arm-linux-gnueabihf", "-fsyntax-only", *flags,
               "-Wshorten-64-to-32", entry["file"]]
    result = subprocess.run(command, cwd=entry["directory"], capture_output=True, text=True)
    findings = [line for line in result.stderr.splitlines() if FINDING.match(line)]
    failed = result.returncode != 0
    return entry["file"], findings, result.stderr if failed else ""


def main():
    entries = [e for e in json.load(open(sys.argv[1]))
               if e["file"].startswith("/src/") and not SKIPPED.search(e["file"])]
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    seen = set()
    broken = []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for unit, findings, error in pool.map(scan, entries):
            if error:
                broken.append((unit, error))
            for line in findings:
                if line not in seen:
                    seen.add(line)
                    print(line)
    for unit, error in broken:
        print(f"scan32: clang could not compile {unit}:\n{error}", file=sys.stderr)
    print(f"scan32: {len(entries)} units for arm-linux-gnueabihf, {len(seen)} narrowings of 64 to 32 bits")
    sys.exit(1 if seen or broken else 0)


if __name__ == "__main__":
    main()

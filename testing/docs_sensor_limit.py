#!/usr/bin/env python3
"""The sensor limit as the documents state it, against the code's constants.

Each document that states the limit holds its one sentence, with the numbers of the code (the API's
limit for both brands together, SensorsManager::kMaxSensors, and a brand's index range,
kMaxDevicesPerBrand); no document states another number of sensors as a limit, nor a number per brand
to plan with; the local run's warning above the limit uses the API's number.

usage: docs_sensor_limit.py <source tree>
"""
import pathlib
import re
import sys

top = pathlib.Path(sys.argv[1])
# The documents that state the limit (the others may refer to it, with its number).
STATING = ["README.md", "docs/api.md", "docs/bacnet-gate.md"]
STATEMENT = ("the gateway holds at most {total} sensors in all, the maker's and third-party ones together, "
             "in any mix; each brand's index is in 0..{last}")
# A number of sensors the gateway holds, takes or refuses, and a number per brand.
COUNT = r"(\d[\d,]*) sensors"
AS_LIMIT = re.compile(rf"\b(?:holds?|takes?|accepts?|stores?|at most|up to|limit of|maximum of)\s+"
                      rf"(?:at most\s+|up to\s+)?{COUNT}\b|\b{COUNT} (?:in all|together|for both brands)\b", re.I)
PER_BRAND = re.compile(r"\b\d[\d,]* (?:sensors )?(?:(?:of|in|for) (?:each|either|every) brand|per brand|a brand)\b",
                       re.I)

failures = []


def constant(path, name):
    found = re.search(name + r"\s*=\s*(\d+)\s*;", (top / path).read_text())
    if not found:
        failures.append(f"{path}: no {name}")
        return None
    return int(found.group(1))


def paragraphs(path):
    """The document's paragraphs outside code (fenced and indented blocks), each on one line: a heading,
    a list item and a table row each stand alone."""
    parts, fenced = [[]], False
    for line in (top / path).read_text().splitlines():
        if line.startswith("```"):
            fenced = not fenced
            continue
        if fenced or line.startswith("    "):
            continue
        if not line.strip() or re.match(r"\s*(#|- |\||\d+\. )", line):
            parts.append([])
        parts[-1].append(line.strip())
    return [re.sub(r"\s+", " ", " ".join(part)).strip() for part in parts if part]


total = constant("apps/panel-server/services/SensorsManager.h", "kMaxSensors")
per_brand = constant("bridge/model/DeviceIndex.h", "kMaxDevicesPerBrand")
if total is not None and per_brand is not None:
    documents = ["README.md"] + sorted(str(p.relative_to(top)) for p in (top / "docs").glob("*.md"))
    for path in documents:
        statement = STATEMENT.format(total=total, last=per_brand - 1)
        texts = paragraphs(path)
        if path in STATING and not any(statement in text.lower() for text in texts):
            failures.append(f"{path}: does not state the limit as: {statement}")
        for text in texts:
            rest = re.sub(re.escape(statement), " ", text, flags=re.I)
            where = f"in \"{text[:100]}...\""
            for phrase in PER_BRAND.finditer(rest):
                failures.append(f"{path}: a number per brand to plan with: \"{phrase.group(0)}\" {where}")
            for phrase in AS_LIMIT.finditer(rest):
                count = phrase.group(1) or phrase.group(2)
                if int(count.replace(",", "")) != total:
                    failures.append(f"{path}: another number of sensors as a limit: \"{phrase.group(0)}\" {where}")
    local_run = (top / "scripts/run-local.sh").read_text()
    if not re.search(rf"^\s*api_limit={total}$", local_run, re.M):
        failures.append(f"scripts/run-local.sh: its api_limit is not {total}")

for failure in failures:
    print(failure)
print(f"docs_sensor_limit: {len(failures)} faults" if failures else "docs_sensor_limit: the limit is stated alike")
sys.exit(1 if failures else 0)

#!/usr/bin/env bash
# The source checks of CI: the formatting of every C/C++ file of the tree (the repo's .clang-format), the
# 32-bit scan where the armhf build root is at hand, each test unit compiled alone (the build compiles
# them in batches), and clang-tidy with the checks of .clang-tidy.
# clang-tidy costs several seconds per unit, so it checks the units of the bridge, the shared foundation
# and the bridge programs that the last commit changed (for a merge commit: all that the merged branch
# brought); GW_TIDY_ALL=1 checks every unit of those folders.
# Needs the compile commands of a configured build: lint.sh <build-dir>.
# GW_LINT=0 skips every check; GW_SCAN32=0 only the 32-bit scan; GW_UNITS_ALONE=0 only the test units
# alone (GW_UNITS_ALONE_ALL=1 checks every batch); GW_TIDY=0 only clang-tidy.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: lint.sh <build-dir>}
jobs=${GW_JOBS:-$(nproc)}
cd "$top"

if [ "${GW_LINT:-1}" = "0" ]; then
  echo "lint: skipped (GW_LINT=0)"
  exit 0
fi

# The tree's own sources only: generated code lives in the build folder, outside git.
mapfile -d '' sources < <(git ls-files -z -- '*.cpp' '*.h' '*.hpp' '*.cc' '*.c')
echo "lint: clang-format over ${#sources[@]} files"
printf '%s\0' "${sources[@]}" | xargs -0 -n 50 -P "$jobs" clang-format --dry-run -Werror

# The 32-bit scan (scripts/scan32.py): every unit of the programs and libraries compiled for the board
# (armhf, where `long` and `size_t` are 32 bits) by clang with -Wshorten-64-to-32, so that a 64-bit
# duration, time or byte count narrowed into 32 bits fails. It runs in the armhf build root of
# scripts/build-armhf.sh (its clang, the armhf headers and the armhf build's compile commands), which it
# enters as root; without them it is skipped with a message. GW_SCAN32=0 skips it.
armhf_root=${GW_ARMHF_ROOT:-$top/build/armhf-root}
if [ "${GW_SCAN32:-1}" = "0" ]; then
  echo "lint: 32-bit scan skipped (GW_SCAN32=0)"
elif [ ! -x "$armhf_root/usr/bin/clang++" ] || [ ! -f "$armhf_root/build/armhf/compile_commands.json" ]; then
  echo "lint: 32-bit scan skipped: no armhf build root with clang and the armhf build's compile commands" \
    "(./scripts/build-armhf.sh makes them)"
elif [ "$(id -u)" -ne 0 ]; then
  echo "lint: 32-bit scan skipped: entering the armhf build root needs root"
else
  echo "lint: 32-bit scan of the armhf build's units"
  GW_ARMHF_ROOT=$armhf_root unshare --mount bash -c \
    'source "$1/scripts/armhf-root.sh"; root_mounts_up; in_root python3 -u /src/scripts/scan32.py /build/armhf/compile_commands.json "$2"' \
    scan32 "$top" "$jobs"
fi

# Each test unit that the build compiles in a batch of its program (GW_UNITY_TESTS) compiled alone once,
# as -fsyntax-only with the batch's command, so that a unit that builds only beside its neighbours (an
# include or a name it takes from another unit of the batch) fails here. As for clang-tidy, only the
# batches that hold a unit the last commit changed (for a merge commit: all that the merged branch
# brought), so that a unit whose neighbour changed is checked too; GW_UNITS_ALONE_ALL=1 checks every
# batch (about 11 CPU-minutes). GW_UNITS_ALONE=0 skips it.
if [ "${GW_UNITS_ALONE:-1}" = "0" ]; then
  echo "lint: test units alone skipped (GW_UNITS_ALONE=0)"
else
  if [ "${GW_UNITS_ALONE_ALL:-0}" = "1" ]; then
    alone_scope=all
  elif git rev-parse -q --verify HEAD^1 >/dev/null; then
    alone_scope=$(git diff --name-only --diff-filter=d HEAD^1 HEAD -- '*.cpp' '*.h')
  else
    alone_scope=
  fi
  python3 - "$build/compile_commands.json" "$jobs" "$top" "$alone_scope" <<'PY'
import concurrent.futures, json, os, re, shlex, subprocess, sys, time

entries = json.load(open(sys.argv[1]))
jobs = max(1, int(sys.argv[2]))
top = sys.argv[3]
changed = None if sys.argv[4] == "all" else set(sys.argv[4].split())
# Flags that name an output or a dependency file: the build's own, which a check must not overwrite.
with_value = {"-o", "-MF", "-MT", "-MQ"}
alone_flags = {"-MD", "-MMD", "-c"}
checks = []
for entry in entries:
    batch = entry["file"]
    if "/Unity/unity_" not in batch:
        continue
    words = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    kept = []
    skip = False
    for word in words:
        if skip:
            skip = False
        elif word in with_value:
            skip = True
        elif word not in alone_flags and word != batch:
            kept.append(word)
    units = [m.group(1) for m in (re.match(r'#include "(.*)"', line) for line in open(batch)) if m]
    # A changed header stands for the unit of the same name beside it.
    names = {os.path.relpath(u, top) for u in units}
    if changed is not None and not names & {re.sub(r"\.h$", ".cpp", f) for f in changed}:
        continue
    for unit in units:
        checks.append((unit, entry["directory"], kept + ["-fsyntax-only", unit]))

def check(item):
    unit, directory, command = item
    done = subprocess.run(command, cwd=directory, capture_output=True, text=True)
    return unit, done.returncode, done.stderr

start = time.monotonic()
failed = []
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for unit, status, errors in pool.map(check, checks):
        if status != 0:
            failed.append(unit)
            print(f"lint: {unit} does not compile alone:\n" + "\n".join(errors.splitlines()[:30]), file=sys.stderr)
print(f"lint: {len(checks)} test units of the batches compiled alone in {time.monotonic() - start:.0f} s"
      + ("" if changed is None else " (the batches of the units changed)")
      + (f", {len(failed)} failed" if failed else ""))
sys.exit(1 if failed else 0)
PY
fi

# The libFuzzer build of fuzz/ (scripts/fuzz.sh build: clang, in build/fuzz), which no other check
# compiles: the checked build replays the same targets without libFuzzer, linked to its own libraries. It
# costs about 650 CPU-seconds, so it runs when the last commit (for a merge commit: all that the merged
# branch brought) changed a file its targets compile: one of their units, a header one of them includes
# (as the checked build's dependency files list it), a CMake file over them, a .proto or scripts/fuzz.sh.
# What they compile is read from the fuzz build's code model (a configure, a few seconds); then the build
# and its regression run (scripts/fuzz.sh regress). GW_FUZZ_BUILD_ALL=1 builds them whatever changed,
# GW_FUZZ_BUILD=0 skips it.
if [ "${GW_FUZZ_BUILD:-1}" = "0" ]; then
  echo "lint: libFuzzer build skipped (GW_FUZZ_BUILD=0)"
else
  fuzz_build=${GW_FUZZ_BUILD_DIR:-$top/build/fuzz}
  if [ "${GW_FUZZ_BUILD_ALL:-0}" = "1" ]; then
    fuzz_scope=all
  elif git rev-parse -q --verify HEAD^1 >/dev/null; then
    fuzz_scope=$(git diff --name-only HEAD^1 HEAD)
  else
    fuzz_scope=
  fi
  fuzz_touched=
  if [ "$fuzz_scope" = "all" ]; then
    fuzz_touched=all
  elif [ -n "$fuzz_scope" ]; then
    configured=$(GW_FUZZ_BUILD_DIR=$fuzz_build "$top/scripts/fuzz.sh" configure 2>&1) ||
      { echo "$configured" >&2; echo "lint: the libFuzzer build does not configure" >&2; exit 1; }
    fuzz_touched=$(python3 - "$fuzz_build" "$build" "$top" "$fuzz_scope" <<'PY'
import glob, json, os, re, shlex, sys

fuzz_build, checked, top, changed = sys.argv[1], sys.argv[2], sys.argv[3], set(sys.argv[4].split())
reply = os.path.join(fuzz_build, ".cmake/api/v1/reply")
index = json.load(open(max(glob.glob(os.path.join(reply, "index-*.json")), key=os.path.getmtime)))
model = json.load(open(os.path.join(reply, index["reply"]["codemodel-v2"]["jsonFile"])))
targets = {t["id"]: t for t in model["configurations"][0]["targets"]}
# The targets gw_fuzzers needs, and their units (paths from the top of the tree, or generated).
todo = [i for i, t in targets.items() if t["name"] == "gw_fuzzers"]
seen, units, folders, generated = set(), set(), set(), False
while todo:
    target = todo.pop()
    if target in seen:
        continue
    seen.add(target)
    detail = json.load(open(os.path.join(reply, targets[target]["jsonFile"])))
    todo += [d["id"] for d in detail.get("dependencies", [])]
    folder = os.path.normpath(detail["paths"]["source"])
    folders.add("" if folder == "." else folder)
    for source in detail.get("sources", []):
        if "compileGroupIndex" in source:
            generated |= source.get("isGenerated", False)
            unit = os.path.relpath(os.path.join(top, source["path"]), top)
            units.add(unit)
            folders.add(os.path.dirname(unit))
# The headers each unit includes, from the checked build's dependency files of the same unit.
headers = set()
for entry in json.load(open(os.path.join(checked, "compile_commands.json"))):
    unit = os.path.relpath(entry["file"], top)
    if unit not in units:
        continue
    words = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
    if "-o" not in words:
        continue
    depfile = os.path.join(entry["directory"], words[words.index("-o") + 1] + ".d")
    if not os.path.exists(depfile):
        continue
    text = open(depfile).read().replace("\\\n", " ")
    for word in text.split(":", 1)[-1].split():
        path = os.path.relpath(os.path.normpath(os.path.join(entry["directory"], word)), top)
        if not path.startswith(".."):
            headers.add(path)

def compiled(path):
    if path in units or path in headers or path == "scripts/fuzz.sh":
        return True
    # A header the checked build did not see stands for the unit of the same name beside it.
    if re.search(r"\.(h|hpp)$", path) and re.sub(r"\.(h|hpp)$", ".cpp", path) in units:
        return True
    if path.endswith(".cmake") or (path.endswith(".proto") and generated):
        return True
    if os.path.basename(path) == "CMakeLists.txt":
        # The folder of a target they need, of one of their units, or one above them.
        folder = os.path.dirname(path)
        return folder == "" or any(f == folder or f.startswith(folder + "/") for f in folders)
    return False

for path in sorted(changed):
    if compiled(path):
        print(path)
PY
)
  fi
  if [ -z "$fuzz_scope" ]; then
    echo "lint: libFuzzer build skipped (no parent commit to compare with; GW_FUZZ_BUILD_ALL=1 builds it)"
  elif [ -z "$fuzz_touched" ]; then
    echo "lint: libFuzzer build: no file its targets compile changed"
  else
    echo "lint: libFuzzer build of the fuzz targets (changed: $(echo "$fuzz_touched" | head -5 | tr '\n' ' '))"
    fuzz_log=$fuzz_build/lint.log
    start=$SECONDS
    { GW_FUZZ_BUILD_DIR=$fuzz_build GW_JOBS=$jobs "$top/scripts/fuzz.sh" build &&
      GW_FUZZ_BUILD_DIR=$fuzz_build GW_JOBS=$jobs "$top/scripts/fuzz.sh" regress; } >"$fuzz_log" 2>&1 ||
      { grep -E "error|FAIL|Error " "$fuzz_log" | head -40 >&2; tail -20 "$fuzz_log" >&2
        echo "lint: the libFuzzer build or its regression run failed (the whole log: $fuzz_log)" >&2; exit 1; }
    echo "lint: libFuzzer targets built and their seeds and findings replayed in $((SECONDS - start)) s"
  fi
fi

if [ "${GW_TIDY:-1}" = "0" ]; then
  echo "lint: clang-tidy skipped (GW_TIDY=0)"
  exit 0
fi
scope='^(bridge|foundation|apps/core-gate|apps/modbus-gate|testing)/'
if [ "${GW_TIDY_ALL:-0}" = "1" ]; then
  mapfile -t changed < <(git ls-files -- '*.cpp' '*.h')
elif ! git rev-parse -q --verify HEAD^1 >/dev/null; then
  # A clone without history (or the first commit): the whole scope would not fit the CI's time.
  echo "lint: clang-tidy skipped (no parent commit to compare with; GW_TIDY_ALL=1 checks everything)"
  exit 0
else
  mapfile -t changed < <(git diff --name-only --diff-filter=d HEAD^1 HEAD -- '*.cpp' '*.h')
fi
# A changed header stands for the unit of the same name beside it.
units=()
for f in "${changed[@]}"; do
  [[ "$f" =~ $scope ]] || continue
  case "$f" in
    *.h) f="${f%.h}.cpp" ;;
  esac
  [ -f "$f" ] && units+=("$top/$f")
done
if [ ${#units[@]} -eq 0 ]; then
  echo "lint: clang-tidy: no unit of its folders changed"
  exit 0
fi
mapfile -t units < <(printf '%s\n' "${units[@]}" | sort -u)
# Only units the build compiles (a header's namesake may not exist as a unit). A test unit compiled in a
# batch of its program (GW_UNITY_TESTS) is checked with the batch's command, from a copy of the compile
# commands that names it.
tidy_db=$(mktemp -d)
trap 'rm -rf "$tidy_db"' EXIT
mapfile -t units < <(python3 - "$build/compile_commands.json" "$tidy_db/compile_commands.json" "${units[@]}" <<'PY'
import json, re, sys
entries = json.load(open(sys.argv[1]))
for entry in list(entries):
    if "/Unity/unity_" not in entry["file"]:
        continue
    for line in open(entry["file"]):
        included = re.match(r'#include "(.*)"', line)
        if included:
            unit = dict(entry, file=included.group(1))
            if "command" in unit:
                unit["command"] = unit["command"].replace(entry["file"], unit["file"])
            else:
                unit["arguments"] = [unit["file"] if a == entry["file"] else a for a in unit["arguments"]]
            entries.append(unit)
json.dump(entries, open(sys.argv[2], "w"))
known = {entry["file"] for entry in entries}
for unit in sys.argv[3:]:
    if unit in known:
        print(unit)
PY
)
echo "lint: clang-tidy over ${#units[@]} units"
# GCC's own warning flags in the compile commands mean nothing to clang: not an error.
printf '%s\0' "${units[@]}" |
  xargs -0 -n 1 -P "$jobs" clang-tidy -p "$tidy_db" --quiet --extra-arg=-Wno-unknown-warning-option

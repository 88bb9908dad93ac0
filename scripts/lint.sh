#!/usr/bin/env bash
# The source checks of CI: the formatting of every C/C++ file of the tree (the repo's .clang-format) and
# clang-tidy with the checks of .clang-tidy. clang-tidy costs several seconds per unit, so it checks the
# units of the bridge, the shared foundation and the bridge programs that the last commit changed (for a
# merge commit: all that the merged branch brought); GW_TIDY_ALL=1 checks every unit of those folders.
# Needs the compile commands of a configured build: lint.sh <build-dir>.
# GW_LINT=0 skips both checks; GW_TIDY=0 only clang-tidy.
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
# Only units the build compiles (a header's namesake may not exist as a unit).
mapfile -t units < <(python3 - "$build/compile_commands.json" "${units[@]}" <<'PY'
import json, sys
known = {entry["file"] for entry in json.load(open(sys.argv[1]))}
for unit in sys.argv[2:]:
    if unit in known:
        print(unit)
PY
)
echo "lint: clang-tidy over ${#units[@]} units"
# GCC's own warning flags in the compile commands mean nothing to clang: not an error.
printf '%s\0' "${units[@]}" |
  xargs -0 -n 1 -P "$jobs" clang-tidy -p "$build" --quiet --extra-arg=-Wno-unknown-warning-option

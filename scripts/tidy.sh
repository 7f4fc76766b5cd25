#!/usr/bin/env bash
# Runs clang-tidy (settings in .clang-tidy) over the program's sources.
#   scripts/tidy.sh [build-dir] [files...]
# The build directory must hold compile_commands.json (any configured build does).
# clang 14 cannot read libstdc++ 12's <expected>; the stand-in used for the
# fuzz build fills in for it here too. GCC-only warning flags in the
# compile commands are not clang-tidy findings.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files 'src/*.cpp' 'tools/*.cpp')
fi
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet \
  --extra-arg=-isystem"$PWD/tests/fuzz/compat" --extra-arg=-std=c++2b --extra-arg=-Wno-unknown-warning-option 2> >(grep -v -E '^[0-9]+ warnings? generated|^Suppressed|^Use -header-filter' >&2)
echo "clang-tidy: clean"

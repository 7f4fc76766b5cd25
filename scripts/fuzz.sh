#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a
# bounded time.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target, default 20. TARGETs are names of tests/fuzz/<name>_fuzz.cpp,
# default all. Build directory: $ZEL_FUZZ_BUILD_DIR, default build-fuzz.
# New inputs go to <build>/fuzz-corpus/<name> (the checked-in corpus in
# tests/fuzz/corpus/<name> only seeds it); crashes to <build>/fuzz-artifacts/.
# Exit status 1 when any target found a crash.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
secs=${1:-20}
shift || true
build=${ZEL_FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${ZEL_FUZZ_JOBS:-2}

if [[ $# -gt 0 ]]; then
  targets=("$@")
else
  targets=()
  for f in "$root"/tests/fuzz/*_fuzz.cpp; do
    n=$(basename "$f" .cpp)
    targets+=("${n%_fuzz}")
  done
fi

cc=${CC:-clang}
cxx=${CXX:-clang++}
CC=$cc CXX=$cxx cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEL_FUZZ=ON -DZEL_ASAN=ON -DZEL_UBSAN=ON \
  -DZEL_BUILD_TESTS=ON -DZEL_BUILD_BENCH=OFF >/dev/null

ninja -C "$build" -j"$jobs" "${targets[@]/#/zel_fuzz_}"

failed=()
mkdir -p "$build/fuzz-artifacts"
for t in "${targets[@]}"; do
  work="$build/fuzz-corpus/$t"
  mkdir -p "$work"
  seeds=()
  [[ -d "$root/tests/fuzz/corpus/$t" ]] && seeds+=("$root/tests/fuzz/corpus/$t")
  echo "== $t: ${secs}s"
  if ! "$build/tests/fuzz/zel_fuzz_$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$t-" "$work" "${seeds[@]}" \
      >"$build/fuzz-artifacts/$t.log" 2>&1; then
    failed+=("$t")
    tail -n 40 "$build/fuzz-artifacts/$t.log"
  else
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$build/fuzz-artifacts/$t.log" || true
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: crashes in: ${failed[*]} (see $build/fuzz-artifacts)" >&2
  exit 1
fi
echo "fuzz: no crashes"

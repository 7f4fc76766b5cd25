#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a
# bounded time: the fuzzing step of CI, and the way to fuzz longer by hand.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target: the first argument when it is a number, else
# $ZEL_FUZZ_SECONDS, else 10 (the CI setting; use minutes or hours by hand).
# TARGETs are names of tests/fuzz/<name>_fuzz.cpp, default all of them.
#
# Environment:
#   ZEL_FUZZ_BUILD_DIR  build directory, default build-fuzz
#   ZEL_FUZZ_JOBS       ninja jobs, default 2
#   ZEL_FUZZ_ARTIFACTS  where crashes go, default <build>/fuzz-artifacts
#
# New inputs go to <build>/fuzz-corpus/<name> (the checked-in corpus in
# tests/fuzz/corpus/<name> only seeds it and is never written). A crash, a
# time-out (10 s for one input) or running out of memory (2 GiB) is saved as
# $ZEL_FUZZ_ARTIFACTS/<name>-crash-<sha1> (or -timeout-, -oom-, -leak-),
# with the target's log beside it as <name>.log. To keep it as a regression
# case, copy the file into tests/fuzz/corpus/<name>/ (tests/fuzz/README.md).
#
# Exit status 1 when any target failed; the summary names the files.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
secs=${ZEL_FUZZ_SECONDS:-10}
if [[ $# -gt 0 && $1 =~ ^[0-9]+$ ]]; then
  secs=$1
  shift
fi
build=${ZEL_FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${ZEL_FUZZ_JOBS:-2}
artifacts=${ZEL_FUZZ_ARTIFACTS:-$build/fuzz-artifacts}

if [[ $# -gt 0 ]]; then
  targets=("$@")
else
  targets=()
  for f in "$root"/tests/fuzz/*_fuzz.cpp; do
    n=$(basename "$f" .cpp)
    targets+=("${n%_fuzz}")
  done
fi
for t in "${targets[@]}"; do
  if [[ ! -f "$root/tests/fuzz/${t}_fuzz.cpp" ]]; then
    echo "fuzz: no target $t (tests/fuzz/${t}_fuzz.cpp)" >&2
    exit 2
  fi
done

start=$SECONDS
cc=${CC:-clang}
cxx=${CXX:-clang++}
CC=$cc CXX=$cxx cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEL_FUZZ=ON -DZEL_ASAN=ON -DZEL_UBSAN=ON \
  -DZEL_BUILD_TESTS=ON -DZEL_BUILD_BENCH=OFF >/dev/null

ninja -C "$build" -j"$jobs" "${targets[@]/#/zel_fuzz_}"
built=$SECONDS

# Leaks are reported as failures too; UBSan findings stop the run.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

failed=()
mkdir -p "$artifacts"
for t in "${targets[@]}"; do
  work="$build/fuzz-corpus/$t"
  mkdir -p "$work"
  seeds=()
  [[ -d "$root/tests/fuzz/corpus/$t" ]] && seeds+=("$root/tests/fuzz/corpus/$t")
  log="$artifacts/$t.log"
  echo "== $t: ${secs}s"
  if ! "$build/tests/fuzz/zel_fuzz_$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$work" "${seeds[@]}" >"$log" 2>&1; then
    failed+=("$t")
    tail -n 40 "$log"
  else
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$log" || true
  fi
done

echo "fuzz: build $((built - start))s, runs $((SECONDS - built))s"
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: failures in: ${failed[*]}" >&2
  for t in "${failed[@]}"; do
    for f in "$artifacts/$t"-*; do
      [[ -f $f ]] || continue
      echo "  $f" >&2
      echo "    reproduce: $build/tests/fuzz/zel_fuzz_$t $f" >&2
      echo "    keep:      cp $f $root/tests/fuzz/corpus/$t/" >&2
    done
  done
  exit 1
fi
echo "fuzz: no crashes"

#!/usr/bin/env bash
# Installs what the tests need, then builds and runs the whole suite twice:
# a normal build and an AddressSanitizer + UndefinedBehaviorSanitizer build.
#
# ZEL_DEBUG_INFO=lines gives the normal build line tables only (CI, where no
# debugger reads it); the sanitizer build has them by default.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

echo "== normal build =="
run_suite build ${ZEL_DEBUG_INFO:+-DZEL_DEBUG_INFO=$ZEL_DEBUG_INFO}
echo "== sanitizer build (address, undefined) =="
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
run_suite build-asan -DZEL_ASAN=ON -DZEL_UBSAN=ON -DZEL_BUILD_BENCH=OFF

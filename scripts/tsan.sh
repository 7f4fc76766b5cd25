#!/usr/bin/env bash
# ThreadSanitizer run over the threaded code: the recorder (one lock shared
# by the copier threads), the ssh launch (relay threads on a
# pseudo-terminal, signals, the launch driver in tmux), and the Gateway's
# threads: the webhook queue (a worker thread fed by the deciding threads),
# the identity provider client (callers sharing one fetch of its keys),
# the HTTP server's worker pool, the answer cache, decisions taken at once
# from several threads, the store under concurrent writers (SQLite and the
# suite's own PostgreSQL server) and two zel-gateway instances on one
# database driven from several threads (the cluster test).
#
#   scripts/tsan.sh
#
# Build directory: $ZEL_TSAN_BUILD_DIR, default build-tsan. Parallel jobs:
# $ZEL_TSAN_JOBS, default 2. Only these test binaries and what they run
# (zel, zel-devgw, zel-launch-driver, zel-gateway) are built.
#
# Reports from every process, the test binaries and the programs they start
# (the launch driver inside tmux, zel), go to <build>/tsan-logs/; the run
# fails when a test fails or when any report was written there, since a
# report in a child process need not change the outcome of the test that
# started it.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ZEL_TSAN_BUILD_DIR:-$root/build-tsan}
jobs=${ZEL_TSAN_JOBS:-2}

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEL_TSAN=ON -DZEL_BUILD_TESTS=ON -DZEL_BUILD_BENCH=OFF >/dev/null

labels=(recorder session server_notify server_http server_keys server_approval server_store server_cluster server_oidc)
targets=()
for l in "${labels[@]}"; do targets+=("zel_${l}_tests"); done
ninja -C "$build" -j"$jobs" "${targets[@]}"

logs="$build/tsan-logs"
rm -rf "$logs"
mkdir -p "$logs"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$logs/tsan"

status=0
pattern="^($(IFS='|'; echo "${labels[*]}"))\$"
(cd "$build" && ctest -L "$pattern" --output-on-failure -j "$jobs" --timeout 600) || status=$?

if grep -l "ThreadSanitizer" "$logs"/tsan.* >/dev/null 2>&1; then
  echo "tsan: reports written:" >&2
  for f in "$logs"/tsan.*; do
    echo "--- $f" >&2
    cat "$f" >&2
  done
  status=1
fi
if [[ $status -ne 0 ]]; then
  echo "tsan: FAILED" >&2
  exit "$status"
fi
echo "tsan: no races reported"

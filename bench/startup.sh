#!/usr/bin/env bash
# Start-up cost: wall time of `zel version` next to `ssh -V`, over many runs.
# Usage: bench/startup.sh [path/to/zel] [runs]
set -euo pipefail
zel=${1:-build-rel/zel}
runs=${2:-300}

measure() {
  # Prints the mean wall time of one run in microseconds.
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null 2>&1; done
  end=$(date +%s%N)
  echo $(( (end - start) / runs / 1000 ))
}

# Warm the page cache first.
"$zel" version >/dev/null; ssh -V 2>/dev/null || true
z=$(measure "$zel" version)
s=$(measure ssh -V)
printf 'zel version: %6d us/run\nssh -V:      %6d us/run\n' "$z" "$s"
printf 'shared libraries: zel %d, ssh %d\n' "$(ldd "$zel" | wc -l)" "$(ldd "$(command -v ssh)" | wc -l)"
if command -v hyperfine >/dev/null; then
  json=$(mktemp)
  hyperfine -N --warmup 20 --runs "$runs" --export-json "$json" "$zel version" "ssh -V" 2>/dev/null || true
  # Medians, and their ratio: the mean of a few hundred runs on a busy
  # machine is pulled about by the slowest of them.
  python3 - "$json" <<'PY' || true
import json, sys
r = json.load(open(sys.argv[1]))["results"]
z, s = r[0]["median"], r[1]["median"]
print(f"medians: zel version {z * 1e3:.2f} ms, ssh -V {s * 1e3:.2f} ms, ratio {z / s:.2f}")
PY
  rm -f "$json"
fi

# Instructions executed from exec to exit (dynamic loader included): repeatable
# whatever else the machine is doing.
if command -v valgrind >/dev/null; then
  count() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | sed -n 's/.*Collected : //p'; }
  printf 'instructions: zel version %s, ssh -V %s\n' "$(count "$zel" version)" "$(count ssh -V)"
fi

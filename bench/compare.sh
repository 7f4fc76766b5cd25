#!/usr/bin/env bash
# zel's recorded session next to script(1) and asciinema, side by side in one
# run: the same stand-in "ssh" prints the same base64 text through each of
# them, in interleaved rounds, so that all meet the same load. Prints the
# median wall and CPU time of each, the ratios, and the peak memory; then the
# start-up of `zel version` next to `ssh -V` (bench/startup.sh).
#
# Usage: bench/compare.sh [-B build-dir] [-m MB] [-r rounds] [-z name=driver]...
#                         [--no-asciinema] [--no-startup]
#   -B  the build directory holding tools/zel-launch-driver and zel (default
#       build-rel, the Release build, else build)
#   -m  megabytes of output per session (default 100)
#   -r  rounds (default 3)
#   -z  another launch driver to measure too, e.g. -z old=/tmp/zel-launch-driver
#
# zel's side is tools/zel-launch-driver: the launch exactly as `zel connect`
# runs it once the Gateway has approved, without the Gateway round trips.
# Every tool runs on a pseudo-terminal of its own (made with script(1) around
# the whole measurement) with its standard output going to /dev/null; the
# report is printed afterwards.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=build-rel
[ -d "$build" ] || build=build
mb=100
rounds=3
asciinema=1
startup=1
drivers=()
inner=
report=
while [ $# -gt 0 ]; do
  case $1 in
    -B) build=$2; shift 2 ;;
    -m) mb=$2; shift 2 ;;
    -r) rounds=$2; shift 2 ;;
    -z) drivers+=("$2"); shift 2 ;;
    --no-asciinema) asciinema=0; shift ;;
    --no-startup) startup=0; shift ;;
    --inner) inner=$2; report=$3; shift 3 ;;
    *) sed -n '2,20p' "$0" >&2; exit 2 ;;
  esac
done
build=$(cd "$build" && pwd)

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

if [ -z "$inner" ]; then
  for t in script /usr/bin/time bc "$build/tools/zel-launch-driver"; do
    command -v "$t" >/dev/null || { echo "compare.sh: $t not found" >&2; exit 1; }
  done
  if [ "$asciinema" = 1 ] && ! command -v asciinema >/dev/null; then
    echo "compare.sh: asciinema not found, left out" >&2
    asciinema=0
  fi
  work=$(mktemp -d /tmp/zel-compare-XXXXXX)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/bin" "$work/tmp"
  echo "making $mb MB of base64 text..." >&2
  head -c $((mb * 1000000 * 3 / 4)) /dev/urandom | base64 >"$work/data"
  # The stand-in: whatever arguments it gets, it puts its terminal into raw
  # mode as ssh -tt does, prints the text and exits.
  printf '#!/bin/sh\nstty raw -echo\nexec cat "%s"\n' "$work/data" >"$work/bin/ssh"
  chmod +x "$work/bin/ssh"
  load=$(uptime)
  args=(-B "$build" -m "$mb" -r "$rounds")
  [ "$asciinema" = 1 ] || args+=(--no-asciinema)
  for d in "${drivers[@]}"; do args+=(-z "$d"); done
  script -qec "$(printf '%q ' "$0" "${args[@]}" --no-startup --inner "$work" "$work/report")" /dev/null \
    >/dev/null 2>&1 </dev/null || true
  [ -s "$work/report" ] || { echo "compare.sh: the measurement failed" >&2; exit 1; }
  echo "load before: $load"
  echo "load after:  $(uptime)"
  cat "$work/report"
  if [ "$startup" = 1 ]; then
    echo
    "$here/startup.sh" "$build/zel" 200
  fi
  exit 0
fi

# ---- inner: on a terminal of our own ----
work=$inner
exec 3>"$report"
standin=$work/bin/ssh
names=(zel)
cmds=("$build/tools/zel-launch-driver")
for d in "${drivers[@]}"; do
  names+=("${d%%=*}")
  cmds+=("${d#*=}")
done
names+=(script)
[ "$asciinema" = 1 ] && names+=(asciinema)

# Runs one session; appends "wall user+sys maxrss_kib" to $work/<name>.
run() {
  local name=$1 i=$2 out=$work/$1.time
  local -a cmd
  case $name in
    script) cmd=(script -q -c "$standin" "$work/typescript") ;;
    asciinema) cmd=(env HOME="$work/home-asciinema" asciinema rec -q --overwrite -c "$standin" "$work/asciinema.cast") ;;
    *) cmd=(env PATH="$work/bin:$PATH" HOME="$work/home" TMPDIR="$work/tmp" "${cmds[$i]}" alice db1) ;;
  esac
  local start end
  # Each session starts with no dirty pages of the one before to write back.
  sync
  start=$(date +%s%N)
  /usr/bin/time -f '%U %S %M' -o "$out" "${cmd[@]}" >/dev/null 2>"$work/$name.err" || {
    echo "$name failed: $(tail -1 "$work/$name.err")" >&3
    return
  }
  end=$(date +%s%N)
  awk -v ns=$((end - start)) '{printf "%.4f %.3f %s\n", ns / 1e9, $1 + $2, $3}' "$out" >>"$work/$name"
  rm -rf "$work/home/.zel" "$work/typescript" "$work/asciinema.cast"
}

for ((r = 0; r < rounds; r++)); do
  for ((k = 0; k < ${#names[@]}; k++)); do run "${names[$k]}" "$k"; done
done

printf '%d MB of base64 through the recorded path, %d rounds, medians\n' "$mb" "$rounds" >&3
printf '%-12s %9s %9s %9s\n' tool wall_s cpu_s peak_MiB >&3
declare -A wall cpu
for n in "${names[@]}"; do
  [ -s "$work/$n" ] || continue
  wall[$n]=$(awk '{print $1}' "$work/$n" | median)
  cpu[$n]=$(awk '{print $2}' "$work/$n" | median)
  peak=$(awk '{print $3}' "$work/$n" | sort -g | tail -1)
  printf '%-12s %9.3f %9.3f %9.1f\n' "$n" "${wall[$n]}" "${cpu[$n]}" "$(echo "$peak / 1024" | bc -l)" >&3
done
for n in "${names[@]}"; do
  case $n in script | asciinema) continue ;; esac
  [ -n "${wall[$n]:-}" ] || continue
  for peer in script asciinema; do
    [ -n "${wall[$peer]:-}" ] || continue
    printf '%s / %s: wall %.2f, cpu %.2f\n' "$n" "$peer" "$(echo "${wall[$n]} / ${wall[$peer]}" | bc -l)" \
      "$(echo "${cpu[$n]} / ${cpu[$peer]}" | bc -l)" >&3
  done
done
for n in "${names[@]}"; do
  [ -s "$work/$n" ] && printf '%-12s rounds (wall s): %s\n' "$n" "$(awk '{print $1}' "$work/$n" | paste -sd' ')" >&3
done
printf '(cpu: user + system of the tool and the stand-in together; peak: the largest resident set among them)\n' >&3

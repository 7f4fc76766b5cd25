#!/usr/bin/env bash
# zel-gateway under attack, on loopback: a normal client's GET /v1/health
# latency (p50, p99, failures) on the idle Gateway, then under slow
# connections from one address, then under a log-in flood from rotating
# addresses, all in one run (bench/gateway_attack, built from
# gateway_attack.cpp). Run twice: the pages on the client API's listener
# (the default), then on one of their own ([web] listen).
#
# Usage: bench/gateway_attack.sh [-B build-dir] [-d seconds] [-s slow-connections] [-l login-posters]
#   -B  the build directory (default build)
#   -d  seconds the normal client measures in each phase (default 8)
#   -s  slow connections (default 1000)
#   -l  log-in posters (default 16)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=build
seconds=8
slow=1000
login=16
while [ $# -gt 0 ]; do
  case $1 in
    -B) build=$2; shift 2 ;;
    -d) seconds=$2; shift 2 ;;
    -s) slow=$2; shift 2 ;;
    -l) login=$2; shift 2 ;;
    *) sed -n '2,14p' "$0" >&2; exit 2 ;;
  esac
done
case $build in /*) ;; *) build=$repo/$build ;; esac
gw=$build/zel-gateway
attack=$build/bench/zel_gateway_attack
[ -x "$attack" ] || { echo "gateway_attack.sh: build $attack first (ninja -C $build zel_gateway_attack)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zel-attack.XXXXXX")
chmod 0700 "$work"
pid=''
finish() {
  trap - EXIT
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap finish EXIT
# The attackers hold many sockets at once.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# run LABEL [PAGES-LISTEN]: a fresh state, serve, attack, stop.
run() {
  local label=$1 pages_listen=${2:-} state=$work/state-$1
  "$gw" init --state "$state" >/dev/null
  if [ -n "$pages_listen" ]; then
    sed -i "0,/^#listen = \"127.0.0.1:8444\"/s//listen = \"$pages_listen\"/" "$state/config.toml"
  fi
  "$gw" serve --state "$state" --listen 127.0.0.1:0 >"$work/out" 2>"$work/log" </dev/null &
  pid=$!
  local api='' pages='' tries=200
  while ((tries-- > 0)); do
    api=$(sed -n 's/^listening \(http:\/\/127.0.0.1:[0-9]*\)$/\1/p' "$work/out")
    [ -n "$api" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$api" ] || { echo "zel-gateway did not start:" >&2; cat "$work/log" >&2; exit 1; }
  pages=$(sed -n 's/.*pages on \(http:\/\/127.0.0.1:[0-9]*\)\/ui\/$/\1/p' "$work/log")
  "$attack" --api "$api" --pages "${pages:-$api}" --slow "$slow" --login "$login" --seconds "$seconds" \
    --label "$label"
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "zel-gateway ended during the run:" >&2
    tail -n 20 "$work/log" >&2
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=''
}

echo "$("$gw" --version 2>/dev/null | head -n1), default settings, on $(nproc) cores"
run shared
echo
# The flood alone matters here: the pages' listener is apart from the API's.
slow=0 run apart 127.0.0.1:0

#!/usr/bin/env bash
# zel-gateway under many clients, on loopback: one instance on SQLite, then
# one and two instances on one PostgreSQL, each run with a fresh state and
# database. bench/gateway_load (built from gateway_load.cpp) plays the
# clients (a certificate request, polls on the client's schedule until the
# decision, a new request a while later) and the approvers (decisions
# through the store, so the instances learn them from the database), and
# first measures each instance's memory per idle keep-alive connection.
# Prints one table; the whole takes about 3 x (duration + 10) seconds.
#
# Usage: bench/gateway_load.sh [-B build-dir] [-d seconds] [-c clients] [-n devices] [-i idle-connections]
#   -B  the build directory (default build)
#   -d  seconds of load per run (default 20)
#   -c  simulated clients (default 2000)
#   -n  enrolled devices the clients share (default 300)
#   -i  idle connections for the memory figure (default 1000)
#
# PostgreSQL is the distribution's (the postgresql package): initdb in a
# private temporary directory, a Unix socket there only, a random password
# read from a 0600 password file, durable commits as SQLite's (synchronous =
# FULL). As root it runs as "nobody".
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=build
duration=20
clients=2000
devices=300
idle=1000
while [ $# -gt 0 ]; do
  case $1 in
    -B) build=$2; shift 2 ;;
    -d) duration=$2; shift 2 ;;
    -c) clients=$2; shift 2 ;;
    -n) devices=$2; shift 2 ;;
    -i) idle=$2; shift 2 ;;
    *) sed -n '2,21p' "$0" >&2; exit 2 ;;
  esac
done
case $build in /*) ;; *) build=$repo/$build ;; esac
cmake --build "$build" --target zel-gateway zel_gateway_load >/dev/null
gw=$build/zel-gateway
load=$build/bench/zel_gateway_load

pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)
[ -x "$pgbin/initdb" ] || { echo "gateway_load.sh: no PostgreSQL server (apt-get install postgresql)" >&2; exit 1; }

# Thousands of connections on each side.
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d "${TMPDIR:-/tmp}/zel-load.XXXXXX")
# PostgreSQL's user passes through to its own directory; the rest is private.
chmod 0711 "$work"
pids=()
pg=''
as_pg=()
finish() {
  trap - EXIT
  stop_instances
  if [ -n "$pg" ]; then "${as_pg[@]}" "$pgbin/pg_ctl" -D "$pg/data" -m fast -w stop >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
stop_instances() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
trap finish EXIT

# ---- PostgreSQL ----
start_postgres() {
  pg=$work/pg
  mkdir -m 0700 "$pg"
  local pw
  pw=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  (umask 077; printf '*:*:*:zel:%s\n' "$pw" >"$work/pgpass"; printf '%s\n' "$pw" >"$pg/pwfile")
  if [ "$(id -u)" -eq 0 ]; then
    as_pg=(/usr/sbin/runuser -u nobody --)
    chown nobody "$pg" "$pg/pwfile"
  fi
  "${as_pg[@]}" "$pgbin/initdb" -D "$pg/data" -U zel --auth=scram-sha-256 --pwfile="$pg/pwfile" --no-locale \
    -E UTF8 >"$work/initdb.log" 2>&1 || { cat "$work/initdb.log" >&2; exit 1; }
  rm -f "$pg/pwfile"
  cat >>"$pg/data/postgresql.conf" <<CONF
listen_addresses = ''
unix_socket_directories = '$pg'
port = 5432
max_connections = 200
CONF
  "${as_pg[@]}" "$pgbin/pg_ctl" -D "$pg/data" -l "$pg/server.log" -w start >/dev/null ||
    { cat "$pg/server.log" >&2; exit 1; }
}
# new_database NAME: prints its connection string (no password in it).
new_database() {
  PGPASSFILE=$work/pgpass "$pgbin/createdb" -h "$pg" -p 5432 -U zel "$1"
  echo "host=$pg port=5432 user=zel dbname=$1 passfile=$work/pgpass"
}

# ---- one run ----
urls=()
start_instance() {
  local state=$1 n=$2
  local out=$work/$n.out
  "$gw" serve --state "$state" --listen 127.0.0.1:0 >"$out" 2>"$work/$n.log" </dev/null &
  pids+=("$!")
  local tries=200 line=''
  while ((tries-- > 0)); do
    line=$(grep -m1 '^listening http://' "$out" 2>/dev/null || true)
    [ -n "$line" ] && break
    sleep 0.05
  done
  [ -n "$line" ] || { echo "gateway_load.sh: zel-gateway did not start:" >&2; cat "$work/$n.log" >&2; exit 1; }
  urls+=("${line#listening }")
}

printf '%-22s %9s %9s %9s %7s %9s %9s %12s\n' "setup" "answers/s" "p50 ms" "p99 ms" "errors" "requests" "decided" "KiB/conn"
run() {
  local name=$1 engine=$2 instances=$3
  local state=$work/state-$name
  "$gw" init --state "$state" >/dev/null
  if [ "$engine" = postgres ]; then
    local url
    url=$(new_database "zel_load_${name//-/_}")
    sed -i -e 's|^#engine = "sqlite"|engine = "postgres"|' -e "0,/^#url = /s|^#url = .*|url = \"$url\"|" "$state/config.toml"
  fi
  # The host every simulated request names: a new state binds requests to
  # its servers. The simulated devices are enrolled through the store
  # without a signed body, so the state takes unsigned enrolments.
  "$gw" server add db1 --port 22 --state "$state" >/dev/null
  sed -i 's/^require_proof = true$/require_proof = false/' "$state/config.toml"
  # Every simulated client comes from 127.0.0.1: no share per address.
  sed -i 's/^#max_connections_per_address = .*/max_connections_per_address = 0/' "$state/config.toml"
  urls=()
  local k args=()
  for ((k = 0; k < instances; k++)); do
    start_instance "$state" "$name-$k"
    args+=(--url "${urls[$k]}" --pid "${pids[$k]}")
  done
  "$load" --state "$state" "${args[@]}" --clients "$clients" --devices "$devices" --duration "$duration" \
    --idle "$idle" >"$work/$name.result" 2>"$work/$name.err" || { cat "$work/$name.err" >&2; exit 1; }
  stop_instances
  local f
  f=$(sed -n 's/^figures //p' "$work/$name.result")
  # shellcheck disable=SC2086  # the key=value pairs become locals
  local $f
  printf '%-22s %9s %9s %9s %7s %9s %9s %12s\n' "$name" "$rate" "$p50" "$p99" "$errors" "$requests" "$decisions" \
    "$kib_per_conn"
  grep -v '^figures ' "$work/$name.result" | sed 's/^/    /' || true
}

run "sqlite-1" sqlite 1
start_postgres
run "postgres-1" postgres 1
run "postgres-2" postgres 2
echo "$clients clients on $devices devices, ${duration}s each, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"

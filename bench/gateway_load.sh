#!/usr/bin/env bash
# zel-gateway's knee under an open-loop ramp, on loopback, in one run: one
# instance on SQLite, then one, two and four instances on one PostgreSQL,
# each with a fresh state and database. bench/gateway_load (built from
# gateway_load.cpp) offers certificate requests at a rate growing step by
# step, whatever the answers, each with its polls; half name a host a rule
# approves at once, its approvers decide the rest through the store. Each
# ramp stops at the first step that saw an error, or at the second of two
# slow steps in a row (p99 past the bound): one slow step may be a pause of
# a shared machine. Prints each ramp's steps, then one line per setup at its knee:
# sustained rate, p50/p99 per endpoint, cores of the instances, of the
# database and of the generator, the generator's scheduling lag, and log
# bytes per 1,000 answers. With enough cores the generator and the servers
# run on disjoint CPU sets (taskset); the split is printed.
#
# Usage: bench/gateway_load.sh [-B build-dir] [-q] [-M] [-s seconds] [-r rate] [-f factor] [-n steps] [-b ms]
#   -B  the build directory (default build)
#   -q  a smoke run of a few seconds (two small steps on two instances sharing PostgreSQL)
#   -M  the databases in memory (/dev/shm): the Gateway's own limits without the disk's
#   -s  seconds per step (default 3)
#   -r  the first step's requests per second (default 50)
#   -f  the factor from one step to the next (default 1.6)
#   -n  steps at most (default 13)
#   -b  the p99 bound in ms (default 100)
#
# PostgreSQL is the distribution's (the postgresql package): initdb in a
# private temporary directory (under TMPDIR, default /tmp, on disk unless
# -M), a Unix socket there only, a random password read from a 0600
# password file, durable commits as SQLite's. As root it runs as "nobody".
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=build
step=3
rate=50
factor=1.6
steps=13
bound=100
quick=0
memory=0
devices=200
while [ $# -gt 0 ]; do
  case $1 in
    -B) build=$2; shift 2 ;;
    -q) quick=1; shift ;;
    -M) memory=1; shift ;;
    -s) step=$2; shift 2 ;;
    -r) rate=$2; shift 2 ;;
    -f) factor=$2; shift 2 ;;
    -n) steps=$2; shift 2 ;;
    -b) bound=$2; shift 2 ;;
    *) sed -n '2,29p' "$0" >&2; exit 2 ;;
  esac
done
grace=$step
setups=("sqlite 1" "postgres 1" "postgres 2" "postgres 4")
if [ "$quick" = 1 ]; then
  step=0.5; grace=0.5; rate=40; factor=2; steps=2; devices=10
  setups=("postgres 2")
fi
case $build in /*) ;; *) build=$repo/$build ;; esac
if [ "$quick" = 0 ]; then cmake --build "$build" --target zel-gateway zel_gateway_load >/dev/null; fi
gw=$build/zel-gateway
load=$build/bench/zel_gateway_load
if [ ! -x "$gw" ] || [ ! -x "$load" ]; then
  echo "gateway_load.sh: build zel-gateway and zel_gateway_load first" >&2
  exit 1
fi

pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)
[ -x "$pgbin/initdb" ] || { echo "gateway_load.sh: no PostgreSQL server (apt-get install postgresql)" >&2; exit 1; }

# Thousands of connections on each side.
ulimit -n "$(ulimit -Hn)"

# The generator on the first half of the CPUs, the instances and the
# database on the rest, when there are enough to split.
cores=$(nproc)
gen_cpu=()
srv_cpu=()
threads=2
if [ "$cores" -ge 4 ]; then
  half=$(((cores + 1) / 2))
  gen_cpu=(taskset -c "0-$((half - 1))")
  srv_cpu=(taskset -c "$half-$((cores - 1))")
  threads=$((half > 3 ? half - 2 : 1))
  split="generator on CPUs 0-$((half - 1)), gateway and database on $half-$((cores - 1))"
else
  split="no CPU split ($cores cores)"
fi
if [ "$quick" = 1 ]; then threads=1; fi

tmp=${TMPDIR:-/tmp}
# The smoke run's database in memory too: making and removing it on disk
# takes longer than the run.
if [ "$quick" = 1 ] && [ -z "${TMPDIR:-}" ] && [ -w /dev/shm ]; then memory=1; fi
where="databases on disk ($tmp)"
if [ "$memory" = 1 ]; then
  [ -w /dev/shm ] || { echo "gateway_load.sh: no /dev/shm for -M" >&2; exit 1; }
  tmp=/dev/shm
  where="databases in memory"
fi
work=$(mktemp -d "$tmp/zel-load.XXXXXX")
# PostgreSQL's user passes through to its own directory; the rest is private.
chmod 0711 "$work"
pids=()
pg=''
as_pg=()
finish() {
  trap - EXIT
  stop_instances
  if [ -n "$pg" ]; then "${as_pg[@]}" "$pgbin/pg_ctl" -D "$pg/data" -m immediate -w stop >/dev/null 2>&1 || true; fi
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
max_connections = 300
CONF
  "${as_pg[@]}" "${srv_cpu[@]}" "$pgbin/pg_ctl" -D "$pg/data" -l "$pg/server.log" -w start >/dev/null ||
    { cat "$pg/server.log" >&2; exit 1; }
}
# new_database NAME: prints its connection string (no password in it).
new_database() {
  PGPASSFILE=$work/pgpass "$pgbin/createdb" -h "$pg" -p 5432 -U zel "$1"
  echo "host=$pg port=5432 user=zel dbname=$1 passfile=$work/pgpass"
}

# ---- one ramp ----
urls=()
start_instance() {
  local state=$1 n=$2
  local out=$work/$n.out
  "${srv_cpu[@]}" "$gw" serve --state "$state" --listen 127.0.0.1:0 >"$out" 2>"$work/$n.log" </dev/null &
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

knees=()
run() {
  local engine=$1 instances=$2
  local name=$engine-$instances
  local state=$work/state-$name
  "$gw" init --state "$state" >/dev/null
  local args=()
  if [ "$engine" = postgres ]; then
    local url
    url=$(new_database "zel_load_${name//-/_}")
    sed -i -e 's|^#engine = "sqlite"|engine = "postgres"|' -e "0,/^#url = /s|^#url = .*|url = \"$url\"|" "$state/config.toml"
    args+=(--db-pid "$(head -n1 "$pg/data/postmaster.pid")")
  fi
  # Requests name db1 (people decide) and db2 (a rule approves) in turn. The
  # simulated devices are enrolled through the store without a signed body;
  # every simulated client comes from 127.0.0.1 and the devices are few, so
  # neither the share per address nor the rate per device may bind.
  "$gw" server add db1 --port 22 --state "$state" >/dev/null
  "$gw" server add db2 --port 22 --state "$state" >/dev/null
  sed -i -e 's/^require_proof = true$/require_proof = false/' \
    -e 's/^#max_connections_per_address = .*/max_connections_per_address = 0/' \
    -e 's/^#max_connections = .*/max_connections = 20000/' \
    -e 's/^#rate_per_minute = 30$/rate_per_minute = 100000/' \
    -e 's/^#rate_burst = 10$/rate_burst = 100000/' "$state/config.toml"
  printf '\n[[policy]]\nname = "auto"\nhosts = ["db2"]\nauto_approve = true\n' >>"$state/config.toml"
  urls=()
  local k
  for ((k = 0; k < instances; k++)); do
    start_instance "$state" "$name-$k"
    args+=(--url "${urls[$k]}" --pid "${pids[$k]}" --log "$work/$name-$k.log")
  done
  echo "== $name"
  "${gen_cpu[@]}" "$load" --state "$state" --name "$name" "${args[@]}" --devices "$devices" --threads "$threads" \
    --start "$rate" --factor "$factor" --steps "$steps" --step "$step" --grace "$grace" --bound "$bound" \
    >"$work/$name.result" 2>"$work/$name.err" || { cat "$work/$name.err" >&2; exit 1; }
  stop_instances
  grep -v '^knee ' "$work/$name.result" | sed 's/^/  /'
  sed 's/^/  /' "$work/$name.err"
  knees+=("$(sed -n 's/^knee //p' "$work/$name.result")")
  # The smoke run's rates are far under any knee: an error is a fault (a
  # slow answer on a busy machine is not).
  if [ "$quick" = 1 ] && grep -q ' errors$' "$work/$name.result"; then
    echo "gateway_load.sh: $name saw errors" >&2
    exit 1
  fi
}

for s in "${setups[@]}"; do
  # shellcheck disable=SC2086  # "engine instances"
  set -- $s
  if [ "$1" = postgres ] && [ -z "$pg" ]; then start_postgres; fi
  run "$1" "$2"
done

echo
echo "knee: the last step whose p99 stayed under ${bound} ms without errors (cores: CPU seconds per second)"
printf '%-11s %9s %9s %8s %8s %8s %8s %6s %6s %6s %8s %9s\n' "setup" "req/s" "answers/s" "req p50" "req p99" \
  "poll p50" "poll p99" "gw" "db" "gen" "lag p99" "log B/1k"
for line in "${knees[@]}"; do
  # shellcheck disable=SC2086,SC2154  # the key=value pairs become variables
  (
    declare $line
    printf '%-11s %9s %9s %8s %8s %8s %8s %6s %6s %6s %8s %9s\n' "$name" "$rate" "$answers" "$req_p50" "$req_p99" \
      "$poll_p50" "$poll_p99" "$gw" "$db" "$gen" "$lag_p99" "$log"
  )
done
echo "steps of ${step}s from $rate/s by x$factor; $where; $split; $threads generator threads; $cores cores; load average $(cut -d' ' -f1-3 /proc/loadavg)"

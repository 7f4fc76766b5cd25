#!/usr/bin/env bash
# zel-gateway's poll answers next to nginx serving a static file of the same
# bytes and to cpp-httplib serving them too, in one run on loopback, all
# under the same load from wrk; then the rate at which the Gateway's CA signs
# certificates, from the server benchmark binary.
#
# Usage: bench/gateway_vs_nginx.sh [-B build-dir] [-d seconds] [-c connections] [-t wrk-threads]
#   -B  the build directory (default build); zel, zel-gateway,
#       bench/zel_httplib_serve and bench/zel_server_keys_bench are built there
#   -d  seconds per measurement (default 10)
#   -c  connections kept open by wrk (default 64)
#   -t  wrk threads (default 2)
#
# Needs wrk, nginx, sshd and curl (not in CI: apt-get install wrk nginx-light).
# The poll answer is a real one: a device is enrolled with zel, approved, and
# its `zel connect` request approved, so the answer carries a signed
# certificate. Each server runs with 4 threads (zel-gateway's default,
# cpp-httplib's pool, nginx's worker processes) and writes no access log.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=build
duration=10
connections=64
wrk_threads=2
while [ $# -gt 0 ]; do
  case $1 in
    -B) build=$2; shift 2 ;;
    -d) duration=$2; shift 2 ;;
    -c) connections=$2; shift 2 ;;
    -t) wrk_threads=$2; shift 2 ;;
    *) sed -n '2,19p' "$0" >&2; exit 2 ;;
  esac
done
case $build in /*) ;; *) build=$repo/$build ;; esac
for t in wrk nginx curl; do
  command -v "$t" >/dev/null || { echo "gateway_vs_nginx.sh: $t not found (apt-get install wrk nginx-light curl)" >&2; exit 1; }
done
cmake --build "$build" --target zel zel-gateway zel_httplib_serve zel_server_keys_bench >/dev/null

cd "$repo"
# shellcheck source=scripts/lib/loopback.sh
source scripts/lib/loopback.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/zel-bench.XXXXXX")
# nginx's workers run as another user: they may pass through to www/
# (the poll answer holds a certificate, which is public); the rest is private.
chmod 0711 "$work"
run=$work/run
state=$run/gateway-state
mkdir -p "$run" "$work/home" "$work/www"
chmod 0700 "$run" "$work/home"
chmod 0755 "$work/www"
nginx_pid=''
httplib_pid=''
finish() {
  trap - EXIT
  local pid
  for pid in "$nginx_pid" "$httplib_pid"; do
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  done
  loop_stop
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

threads=4
gw=$build/zel-gateway
"$gw" init --state "$state" >/dev/null
# wrk's connections all come from 127.0.0.1: no share per address.
sed -i 's/^#max_connections_per_address = .*/max_connections_per_address = 0/' "$state/config.toml"
loop_start_gateway "$run" "$gw" "$state"
# The host is set up the way docs/deployment.md says, its sshd on loopback.
sshd_port=$(loop_free_port)
"$gw" server add 127.0.0.1 --port "$sshd_port" --state "$state" >/dev/null
loop_setup_host "$run/host" "$gw" "$state" 127.0.0.1 "$LOOP_GW_URL"
loop_start_sshd "$run/host" "$run/host/zel.conf" "$sshd_port" "$run"
# The device belongs to the user whose login it asks for; "bench" decides
# (the admin commands act as the person running them: through sudo, SUDO_USER).
"$gw" person add "$(id -un)" --state "$state" >/dev/null
echo "bench-approver-password" | "$gw" approver add bench --password-stdin --state "$state" >/dev/null

# One real approved request.
(
  export HOME=$work/home PATH=$run/bin:$PATH ZEL_GATEWAY=$LOOP_GW_URL
  unset ZEL_LOG_SERVER ZEL_CLIENT_ID ZEL_HOLD_WINDOW
  code=$("$build/zel" enroll | sed -n 's/^ *Verification code: *//p' | head -n1)
  SUDO_USER=bench-devices "$gw" device approve "$code" --owner "$(id -un)" --state "$state" >/dev/null
  ( for _ in $(seq 100); do
      id=$("$gw" requests --pending --state "$state" 2>/dev/null | sed -n '/^[^ ][^ ]*$/{p;q}')
      if [ -n "$id" ]; then SUDO_USER=bench "$gw" request approve "$id" --state "$state" >/dev/null; exit 0; fi
      sleep 0.1
    done ) &
  echo exit | "$build/zel" connect "$(id -un)@127.0.0.1" >/dev/null 2>&1 || true
  wait
)
id=$("$gw" requests --state "$state" | sed -n '/^[^ ][^ ]*$/{p;q}')
[ -n "$id" ] || { echo "gateway_vs_nginx.sh: no request was made" >&2; exit 1; }
poll=/v1/cert/poll/$id
curl -fsS "$LOOP_GW_URL$poll" >"$work/www/poll.json"
grep -q '"status":"approved"' "$work/www/poll.json" || { echo "gateway_vs_nginx.sh: the request was not approved" >&2; exit 1; }
chmod 0644 "$work/www/poll.json"
size=$(stat -c %s "$work/www/poll.json")

nginx_port=$(loop_free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes $threads;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location / { default_type application/json; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
loop_wait_port "$nginx_port" 10

# cpp-httplib gives each kept-alive connection a thread of its pool for as
# long as it lasts: measured with the Gateway's thread count and with one
# thread per connection.
start_httplib() {
  "$build/bench/zel_httplib_serve" "$work/www/poll.json" "$1" >"$work/httplib.out" &
  httplib_pid=$!
  for _ in $(seq 100); do
    grep -q '^listening ' "$work/httplib.out" 2>/dev/null && break
    sleep 0.05
  done
  httplib_url=$(sed -n 's/^listening //p' "$work/httplib.out")
}
stop_httplib() {
  kill "$httplib_pid" 2>/dev/null || true
  wait "$httplib_pid" 2>/dev/null || true
  httplib_pid=''
}

# wrk: "Requests/sec" and the 99% latency line of --latency.
measure() {
  local out
  out=$(wrk -t "$wrk_threads" -c "$connections" -d "${duration}s" --latency "$1")
  local rps p99 errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out")
  echo "$rps $p99 ${errors:+($errors)}"
}

echo "Poll answer: $size bytes, $connections connections, ${duration}s each, $threads server threads, on $(nproc) cores"
printf '%-28s %12s %10s\n' "server" "requests/s" "p99"
declare -A rate
for name in nginx zel-gateway cpp-httplib cpp-httplib-per-connection; do
  case $name in
    nginx) url="http://127.0.0.1:$nginx_port/poll.json" ;;
    zel-gateway) url="$LOOP_GW_URL$poll" ;;
    cpp-httplib) start_httplib "$threads"; url="$httplib_url$poll" ;;
    cpp-httplib-per-connection) start_httplib "$connections"; url="$httplib_url$poll" ;;
  esac
  read -r rps p99 rest <<<"$(measure "$url")"
  rate[$name]=$rps
  printf '%-28s %12s %10s %s\n' "$name" "$rps" "$p99" "$rest"
  if [ -n "$httplib_pid" ]; then stop_httplib; fi
done
awk -v g="${rate[zel-gateway]}" -v n="${rate[nginx]}" -v h="${rate[cpp-httplib]}" \
  -v c="${rate[cpp-httplib-per-connection]}" \
  'BEGIN {printf "zel-gateway / nginx: %.2f (goal >= 0.8)\ncpp-httplib / nginx: %.2f, with a thread per connection %.2f\n", g / n, h / n, c / n}'

echo
echo "Certificates signed by the CA (goal >= 1000/s):"
"$build/bench/zel_server_keys_bench" --benchmark_filter=BM_IssueCertificate --benchmark_counters_tabular=true 2>/dev/null |
  awk '/BM_IssueCertificate/ {print}'

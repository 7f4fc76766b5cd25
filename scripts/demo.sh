#!/usr/bin/env bash
# A loopback demo of zel: zel-gateway (a fresh state: keys, database,
# configuration) and a throwaway sshd trusting its certificate authority on
# this machine, a device enrolled in a temporary HOME and approved by its
# verification code, and `zel connect` into a recorded shell once the request
# is approved through zel-gateway's admin commands, each printed as it runs.
# On a terminal you land in that shell (type exit to leave); without one, a
# few commands run through the passthrough path. Both servers are stopped on
# the way out, and the recording is left behind with the command that plays
# it.
#
# ZEL_DEMO_BUILD_DIR picks another build directory (default: build); an
# already configured one keeps its settings.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

scripts/install-deps.sh
build=${ZEL_DEMO_BUILD_DIR:-build}
case $build in /*) ;; *) build=$repo/$build ;; esac
echo "== building zel and zel-gateway =="
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target zel zel-gateway
zel=$build/zel
gateway=$build/zel-gateway

# shellcheck source=scripts/lib/loopback.sh
source scripts/lib/loopback.sh

demo=$(mktemp -d "${TMPDIR:-/tmp}/zel-demo.XXXXXX")
run=$demo/run
home=$demo/home
state=$run/gateway-state
mkdir -p "$run" "$home"
chmod 0700 "$demo"

finish() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [ -n "${approver_pid:-}" ]; then
    kill "$approver_pid" 2>/dev/null || true
    wait "$approver_pid" 2>/dev/null || true
  fi
  loop_stop
  # Keys and server state go; the recording, if any, stays.
  rm -rf "$run" "$home/.zel/device_key" "$home/.zel/device_key.bak"
  echo
  echo "== both servers stopped =="
  local cast
  cast=$(ls -t "$home"/.zel/sessions/*.cast 2>/dev/null | head -n1 || true)
  if [ -n "$cast" ]; then
    echo "Recording: $cast"
    echo "Play it:   asciinema play $cast"
  else
    rm -rf "$demo"
    echo "No recording was made (zel records only when standard input is a terminal)."
  fi
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

user=$(id -un)
# Every admin step is shown as the command a person would type.
admin() {
  echo "== \$ zel-gateway $* =="
  "$gateway" "$@" --state "$state"
}

echo
echo "== \$ zel-gateway init --state $state =="
"$gateway" init --state "$state"
"$gateway" ca-key --state "$state" >"$run/user_ca.pub"

echo
echo "== starting zel-gateway and a throwaway sshd on loopback =="
loop_start_sshd "$run" "$run/user_ca.pub"
admin server add 127.0.0.1 --port "$LOOP_SSHD_PORT"
loop_start_gateway "$run" "$gateway" "$state"
echo "Gateway: $LOOP_GW_URL (state in $state)"
echo "sshd:    127.0.0.1:$LOOP_SSHD_PORT (accepts certificates from the Gateway's CA for $user)"

# zel writes only under HOME and TMPDIR; ssh is the shim.
export HOME=$home
export PATH=$run/bin:$PATH
export ZEL_GATEWAY=$LOOP_GW_URL
unset ZEL_LOG_SERVER ZEL_CLIENT_ID ZEL_HOLD_WINDOW

echo
echo "== \$ zel enroll =="
"$zel" enroll | tee "$run/enroll.out"
code=$(sed -n 's/^ *Verification code: *//p' "$run/enroll.out" | head -n1)
if [ -z "$code" ]; then
  echo "zel enroll showed no verification code" >&2
  exit 1
fi
echo
echo "(an administrator approves the device by the code the user reads out)"
admin device approve "$code"

# The approver: waits for the request zel is about to make, then approves it
# a moment later, in sight of the person watching.
approve_next_request() {
  local id= tries=600
  while ((tries-- > 0)); do
    id=$("$gateway" requests --pending --state "$state" 2>/dev/null | sed -n '/^[^ ][^ ]*$/{p;q}')
    if [ -n "$id" ]; then
      sleep 2
      echo
      admin request approve "$id"
      return 0
    fi
    sleep 0.2
  done
}
approve_next_request &
approver_pid=$!

echo
echo "== \$ zel connect $user@127.0.0.1 =="
status=0
if [ -t 0 ]; then
  echo "(a recorded shell on this machine opens after the approval; type exit to leave it)"
  echo
  "$zel" connect "$user@127.0.0.1" || status=$?
else
  echo "(standard input is not a terminal: a few commands go through the passthrough path)"
  echo
  printf '%s\n' 'echo "hello from $(hostname), as $(id -un), on a 5-minute certificate"' 'exit' |
    "$zel" connect "$user@127.0.0.1" || status=$?
fi
if [ "$status" -ne 0 ]; then
  echo "zel connect ended with status $status"
fi
exit "$status"

#!/usr/bin/env bash
# A loopback demo of zel: the development Gateway and a throwaway sshd on
# this machine, a device enrolled in a temporary HOME, and `zel connect` into
# a recorded shell after a short approval wait. On a terminal you land in
# that shell (type exit to leave); without one, a few commands run through
# the passthrough path. Both servers are stopped on the way out, and the
# recording is left behind with the command that plays it.
#
# ZEL_DEMO_BUILD_DIR picks another build directory (default: build); an
# already configured one keeps its settings.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

scripts/install-deps.sh
build=${ZEL_DEMO_BUILD_DIR:-build}
case $build in /*) ;; *) build=$repo/$build ;; esac
echo "== building zel and the development Gateway =="
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target zel zel-devgw
zel=$build/zel
devgw=$build/tools/zel-devgw

# shellcheck source=scripts/lib/loopback.sh
source scripts/lib/loopback.sh

demo=$(mktemp -d "${TMPDIR:-/tmp}/zel-demo.XXXXXX")
run=$demo/run
home=$demo/home
mkdir -p "$run" "$home"
chmod 0700 "$demo"

finish() {
  local status=$?
  trap - EXIT INT TERM HUP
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
echo
echo "== starting the development Gateway and a throwaway sshd on loopback =="
# The CA key comes first: sshd trusts it, the Gateway signs with it, and the
# Gateway lists sshd's port, so neither server waits for the other.
ssh-keygen -q -t ed25519 -N '' -C 'zel demo CA' -f "$run/user_ca"
loop_start_sshd "$run" "$run/user_ca.pub"
loop_start_devgw "$run" "$devgw" --ca-key "$run/user_ca" --server "127.0.0.1=$LOOP_SSHD_PORT" \
  --statuses pending,signing --approve-after 3
echo "Gateway: $LOOP_GW_URL (approves each request about 3 seconds after it is made)"
echo "sshd:    127.0.0.1:$LOOP_SSHD_PORT (accepts certificates from the Gateway's CA for $user)"

# zel writes only under HOME and TMPDIR; ssh is the shim.
export HOME=$home
export PATH=$run/bin:$PATH
export ZEL_GATEWAY=$LOOP_GW_URL
unset ZEL_LOG_SERVER ZEL_CLIENT_ID ZEL_HOLD_WINDOW

echo
echo "== \$ zel enroll =="
"$zel" enroll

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

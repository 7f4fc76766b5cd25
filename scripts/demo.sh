#!/usr/bin/env bash
# A loopback demo of zel: zel-gateway (a fresh state: keys, database,
# configuration) and a throwaway host on this machine, added as a server and
# set up with the script `zel-gateway host setup` makes (its sshd runs the
# installed zel.conf), a device enrolled in a temporary HOME and approved by
# its verification code, and `zel connect` into a recorded shell once the
# request is approved through zel-gateway's admin commands, each printed as
# it runs. The host is set up with its host key, so ssh trusts its host
# certificate with strict checking and no prompt; the user certificate names
# LOGIN@127.0.0.1. A second host, set up for another name, is refused: its
# host certificate names localhost. On a terminal you land in the shell (type exit
# to leave); without one, a few commands run through the passthrough path.
# The servers are stopped on the way out, and the recording is left behind
# with the command that plays it.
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
  echo "== the servers stopped =="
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
# The same, typed by one named person (the command line records who runs it,
# from SUDO_USER when run through sudo as the state's owner): nobody approves
# what they own or approved themselves.
admin_as() {
  local who=$1
  shift
  echo "== $who\$ sudo zel-gateway $* =="
  SUDO_USER=$who "$gateway" "$@" --state "$state"
}

echo
echo "== \$ zel-gateway init --state $state =="
"$gateway" init --state "$state"

echo
echo "== starting zel-gateway on loopback =="
loop_start_gateway "$run" "$gateway" "$state"
echo "Gateway: $LOOP_GW_URL (state in $state)"

# The people: $user owns the laptop and asks; ops approves devices; sre
# approves requests (an approver account).
echo
admin person add "$user"
echo "== \$ zel-gateway approver add sre --password-stdin =="
head -c 24 /dev/urandom | base64 | "$gateway" approver add sre --password-stdin --state "$state"

# Each host as docs/deployment.md sets one up: a server of the Gateway, and
# the script host setup prints, run here under a directory of its own
# instead of /.
host_port=$(loop_free_port)
echo
admin server add 127.0.0.1 --port "$host_port"
echo "== \$ zel-gateway host setup 127.0.0.1 --gateway-url $LOOP_GW_URL --host-key ssh_host_ed25519_key.pub > setup.sh; sh setup.sh --root $run/host =="
loop_setup_host "$run/host" "$gateway" "$state" 127.0.0.1 "$LOOP_GW_URL"
loop_start_sshd "$run/host" "$run/host/zel.conf" "$host_port" "$run"
echo "sshd:    127.0.0.1:$host_port (takes certificates from the Gateway's CA for LOGIN@127.0.0.1 only)"

# A second host, set up for another name: its host certificate is no good
# for 127.0.0.1.
other_port=$(loop_free_port)
"$gateway" server add localhost --port "$other_port" --state "$state" >/dev/null
loop_setup_host "$run/other" "$gateway" "$state" localhost "$LOOP_GW_URL"
loop_start_sshd "$run/other" "$run/other/zel.conf" "$other_port" "$run"
echo "sshd:    127.0.0.1:$other_port (set up as host localhost: certified as localhost, takes LOGIN@localhost only)"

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
admin_as ops device approve "$code" --owner "$user"

# The approver: approves each request zel makes a moment after it comes,
# in sight of the person watching.
approve_requests() {
  local id=
  while true; do
    id=$("$gateway" requests --pending --state "$state" 2>/dev/null | sed -n '/^[^ ][^ ]*$/{p;q}')
    if [ -n "$id" ]; then
      sleep 2
      echo
      admin_as sre request approve "$id"
    fi
    sleep 0.2
  done
}
approve_requests &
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
  exit "$status"
fi

# The same road, with ssh sent to the other host: its host certificate
# names localhost, not the host approved, so ssh refuses it before it logs
# in, and zel says why.
echo
echo "== \$ zel connect -p $other_port $user@127.0.0.1   (the host set up as localhost) =="
echo "(approved for $user@127.0.0.1; the host set up as localhost presents a host certificate for localhost)"
echo
refused=0
echo 'exit' | "$zel" connect -p "$other_port" "$user@127.0.0.1" 2>"$run/refused.err" || refused=$?
cat "$run/refused.err" >&2
if [ "$refused" -eq 0 ]; then
  echo "ssh took a host certified for another name" >&2
  exit 1
fi
if ! grep -q "the host certificate of 127.0.0.1 is for other names (localhost)" "$run/refused.err"; then
  echo "the connection was refused for another reason" >&2
  exit 1
fi
if grep -q "Accepted" "$run/other/sshd.log"; then
  echo "the other host let someone in" >&2
  exit 1
fi
echo "Refused, as it should be: the host is not certified as 127.0.0.1."
exit 0

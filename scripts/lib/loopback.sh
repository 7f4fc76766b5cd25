# shellcheck shell=bash
# Loopback helpers for the demo, sourced by scripts/demo.sh: hosts set up
# by zel-gateway's host setup script, throwaway sshds that run them, an
# "ssh" shim that keeps the system's ssh away from the user's own ~/.ssh
# (ssh finds its home directory in the password database, not in HOME), and
# zel-gateway.
# Everything they make lives in the directory they are given; only loopback
# addresses are used.

# A TCP port on 127.0.0.1 that is free right now.
loop_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# loop_wait_port PORT SECONDS: waits until something accepts on 127.0.0.1:PORT.
loop_wait_port() {
  local port=$1 tries=$(($2 * 20))
  while ((tries-- > 0)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# loop_setup_host DIR GATEWAY_BINARY STATE_DIR NAME GATEWAY_URL
# Sets host NAME up the way docs/deployment.md says, under DIR/root instead
# of /: the host's key is DIR/root/etc/ssh/ssh_host_ed25519_key, and
# `zel-gateway host setup NAME --host-key` with its public half makes the
# script (with the host certificate), which is run with --root. DIR/zel.conf
# is then the installed sshd_config.d/zel.conf with its paths moved under
# DIR/root (and, for an sshd that does not run as root, its principals
# command run as this user, the only one it can use).
loop_setup_host() {
  local dir=$1 bin=$2 state=$3 name=$4 url=$5
  mkdir -p "$dir/root/etc/ssh"
  ssh-keygen -q -t ed25519 -N '' -C '' -f "$dir/root/etc/ssh/ssh_host_ed25519_key"
  "$bin" host setup "$name" --gateway-url "$url" --host-key "$dir/root/etc/ssh/ssh_host_ed25519_key.pub" \
    --state "$state" >"$dir/setup.sh"
  sh "$dir/setup.sh" --root "$dir/root" >"$dir/setup.out"
  sed "s| /etc/ssh/zel/| $dir/root/etc/ssh/zel/|" "$dir/root/etc/ssh/sshd_config.d/zel.conf" >"$dir/zel.conf"
  if [ "$(id -u)" -ne 0 ]; then
    sed -i "s|^AuthorizedPrincipalsCommandUser nobody\$|AuthorizedPrincipalsCommandUser $(id -un)|" "$dir/zel.conf"
  fi
}

# loop_start_sshd DIR ZEL_CONF PORT SHIM_DIR
# Starts sshd on 127.0.0.1:PORT with the host key loop_setup_host made
# (ZEL_CONF, the host's installed zel.conf, presents its certificate),
# taking what ZEL_CONF allows and nothing else (no passwords, no authorized
# keys). Sets LOOP_SSHD_PID and adds it to those loop_stop stops; adds the
# host key to SHIM_DIR/known_hosts and writes SHIM_DIR/bin/ssh, the shim to
# put first on PATH.
loop_start_sshd() {
  local dir=$1 conf=$2 port=$3 shim=$4
  local key=$dir/root/etc/ssh/ssh_host_ed25519_key
  mkdir -p "$dir" "$shim/bin"
  # As root, sshd insists on its privilege-separation directory.
  if [ "$(id -u)" -eq 0 ]; then
    mkdir -p /run/sshd
  fi
  # The host's own file first: sshd keeps the first value it reads.
  cat >"$dir/sshd_config" <<CONF
Include $conf
Port $port
ListenAddress 127.0.0.1
HostKey $key
PidFile $dir/sshd.pid
AuthorizedKeysFile none
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PrintMotd no
PrintLastLog no
X11Forwarding no
AllowTcpForwarding no
LogLevel VERBOSE
CONF
  /usr/sbin/sshd -D -f "$dir/sshd_config" -E "$dir/sshd.log" </dev/null &
  LOOP_SSHD_PID=$!
  LOOP_SSHD_PIDS="${LOOP_SSHD_PIDS:-} $LOOP_SSHD_PID"
  if ! loop_wait_port "$port" 10; then
    echo "sshd did not start:" >&2
    cat "$dir/sshd.log" >&2 || true
    return 1
  fi

  printf '[127.0.0.1]:%s %s\n' "$port" "$(cat "$key.pub")" >>"$shim/known_hosts"
  cat >"$shim/ssh_config" <<CONF
UserKnownHostsFile $shim/known_hosts
GlobalKnownHostsFile /dev/null
UpdateHostKeys no
LogLevel ERROR
CONF
  # The shim's paths are quoted; only "$@" comes from the caller.
  cat >"$shim/bin/ssh" <<SHIM
#!/bin/sh
exec /usr/bin/ssh -F '$shim/ssh_config' "\$@"
SHIM
  chmod 0755 "$shim/bin/ssh"
}

# loop_start_gateway DIR GATEWAY_BINARY STATE_DIR
# Starts `zel-gateway serve` for that state on a free loopback port. Sets
# LOOP_GW_URL and LOOP_GW_PID.
loop_start_gateway() {
  local dir=$1 bin=$2 state=$3
  "$bin" serve --state "$state" --listen 127.0.0.1:0 >"$dir/gateway.out" 2>"$dir/gateway.log" </dev/null &
  LOOP_GW_PID=$!
  local tries=200 line=
  while ((tries-- > 0)); do
    line=$(grep -m1 '^listening http://127.0.0.1:' "$dir/gateway.out" 2>/dev/null || true)
    if [ -n "$line" ]; then
      LOOP_GW_URL=${line#listening }
      return 0
    fi
    if ! kill -0 "$LOOP_GW_PID" 2>/dev/null; then
      break
    fi
    sleep 0.05
  done
  echo "zel-gateway did not start:" >&2
  cat "$dir/gateway.log" >&2 || true
  return 1
}

# Stops whatever of the servers is running.
loop_stop() {
  local pid
  for pid in "${LOOP_GW_PID:-}" ${LOOP_SSHD_PIDS:-}; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  LOOP_GW_PID=
  LOOP_SSHD_PID=
  LOOP_SSHD_PIDS=
}

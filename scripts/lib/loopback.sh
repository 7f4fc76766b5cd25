# shellcheck shell=bash
# Loopback helpers for the demo, sourced by scripts/demo.sh: a throwaway sshd
# that trusts one user certificate authority, an "ssh" shim that keeps the
# system's ssh away from the user's own ~/.ssh (ssh finds its home directory
# in the password database, not in HOME), and zel-gateway.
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

# loop_start_sshd DIR CA_PUBLIC_KEY_FILE
# Starts sshd on a free port with its own host key, trusting only
# certificates from that CA for the current user (no passwords, no
# authorized keys). Sets LOOP_SSHD_PORT and LOOP_SSHD_PID, and writes
# DIR/bin/ssh, the shim to put first on PATH.
loop_start_sshd() {
  local dir=$1 ca_pub=$2
  mkdir -p "$dir/bin"
  ssh-keygen -q -t ed25519 -N '' -C '' -f "$dir/host_ed25519"
  # As root, sshd insists on its privilege-separation directory.
  if [ "$(id -u)" -eq 0 ]; then
    mkdir -p /run/sshd
  fi
  local attempt
  for attempt in 1 2 3; do
    LOOP_SSHD_PORT=$(loop_free_port)
    cat >"$dir/sshd_config" <<CONF
Port $LOOP_SSHD_PORT
ListenAddress 127.0.0.1
HostKey $dir/host_ed25519
PidFile $dir/sshd.pid
TrustedUserCAKeys $ca_pub
AuthorizedKeysFile none
AuthorizedPrincipalsFile none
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
    if loop_wait_port "$LOOP_SSHD_PORT" 10; then
      break
    fi
    kill "$LOOP_SSHD_PID" 2>/dev/null || true
    LOOP_SSHD_PID=
  done
  if [ -z "$LOOP_SSHD_PID" ]; then
    echo "sshd did not start:" >&2
    cat "$dir/sshd.log" >&2 || true
    return 1
  fi

  printf '[127.0.0.1]:%s %s\n' "$LOOP_SSHD_PORT" "$(cat "$dir/host_ed25519.pub")" >"$dir/known_hosts"
  cat >"$dir/ssh_config" <<CONF
UserKnownHostsFile $dir/known_hosts
GlobalKnownHostsFile /dev/null
UpdateHostKeys no
LogLevel ERROR
CONF
  # The shim's paths are quoted; only "$@" comes from the caller.
  cat >"$dir/bin/ssh" <<SHIM
#!/bin/sh
exec /usr/bin/ssh -F '$dir/ssh_config' "\$@"
SHIM
  chmod 0755 "$dir/bin/ssh"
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

# Stops whatever of the two servers is running.
loop_stop() {
  local pid
  for pid in "${LOOP_GW_PID:-}" "${LOOP_SSHD_PID:-}"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  LOOP_GW_PID=
  LOOP_SSHD_PID=
}

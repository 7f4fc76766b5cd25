/*
 * Keeps the text a host is set up with, in which @NAME@ marks a value to fill in. Run as a shell
 * script, the first text puts the others in place: the sshd settings, the fetcher, and either the
 * systemd units or the cron file that runs it. From then on the fetcher renews the revocation list
 * sshd reads and writes the time to krl.fetched, which the setup script's --status reports. Paths
 * are repeated between the texts, so one changed here has to change in the others. The shell code
 * contains )" itself, hence the zel delimiter.
 */
#include "server/hosts/script_text.h"

namespace zel::server::hosts {

// The @HOST_CERT_CHECKS@ text runs twice: first with host_cert_mode=check, so that a certificate
// for another host's key ends the script before the first put, then to install. sshd -t and -T
// judge the files once they are in place, and undo restores the old ones on refusal, so $work/undo
// is emptied only after that. ver_ge compares length, then text: 10 beats 9 with 2 digits against
// 1, and 20 beats 19 by sort order. In a dry run, note counts a change and put returns before
// making it.
const char kSetupScriptText[] = R"zel(#!/bin/sh
# Sets host @HOST@ up for zel (made by zel-gateway @VERSION@). sshd then
# trusts the zel Gateway's user CA for certificates naming LOGIN@@HOST@ only,
# rejects keys on the Gateway's revocation list, and a timer keeps that list
# fresh. @KNOWN_AS@
# This script holds @HOST_CERT_NOTE@; a newer one renews it.
# Run as root:
#   sh setup.sh             make the changes (a second run changes nothing)
#   sh setup.sh --dry-run   print each change it would make, change nothing
#   sh setup.sh --status    show the revocation list's version and age
#   sh setup.sh --root DIR  install under DIR instead of / (sshd not reloaded)
set -eu
umask 022
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
LC_ALL=C
export PATH LC_ALL

HOST=@HOST_Q@
GATEWAY=@GATEWAY_Q@
INTERVAL_MIN=@INTERVAL_MIN@
ZEL_DIR=/etc/ssh/zel
CONF=/etc/ssh/sshd_config.d/zel.conf
KRL=$ZEL_DIR/revoked.krl
FETCHED=/var/lib/zel/krl.fetched
FETCHER=/usr/local/sbin/zel-krl-fetch

say() { printf '%s\n' "$*"; }
die() { printf 'zel host setup: %s\n' "$*" >&2; exit 1; }
usage() { say "usage: sh $0 [--dry-run] [--status] [--root DIR]"; }

dry=0 status=0 rooted=0 R=
while [ $# -gt 0 ]; do
  case $1 in
    --dry-run) dry=1 ;;
    --status) status=1 ;;
    --root) [ $# -ge 2 ] || { usage >&2; exit 2; }; rooted=1 R=$2; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done
if [ "$rooted" = 1 ]; then
  case $R in /*) ;; *) R=$(pwd)/$R ;; esac
  R=${R%/}
fi

# krl_info FILE: "VERSION GENERATED" of a valid revocation list; fails otherwise.
krl_info() {
  out=$(ssh-keygen -Q -l -f "$1" 2>/dev/null) || return 1
  printf '%s\n' "$out" | awk '/^# KRL version /{v=$4} /^# Generated at /{g=$4}
    END{if (v == "") exit 1; print v, (g == "" ? "-" : g)}'
}
# ver_ge A B: decimal A >= B, however long (no arithmetic overflow).
ver_ge() {
  [ ${#1} -ne ${#2} ] && { [ ${#1} -gt ${#2} ]; return; }
  [ "$(printf '%s\n%s\n' "$1" "$2" | sort | tail -n 1)" = "$1" ]
}

if [ "$status" = 1 ]; then
  bad=0
  say "zel on host $HOST: lists fetched every $INTERVAL_MIN min from $GATEWAY"
  if info=$(krl_info "$R$KRL"); then
    gen=$(printf '%s' "${info#* }" | sed 's/^\(....\)\(..\)\(..\)T\(..\)\(..\)\(..\)$/\1-\2-\3 \4:\5:\6/')
    say "  revocation list: $KRL, version ${info%% *}, generated $gen (local time)"
  else
    say "  revocation list: $KRL is missing or not a valid list"
    bad=1
  fi
  at=$(cat "$R$FETCHED" 2>/dev/null || true)
  case $at in
    '' | *[!0-9]*) say "  last good fetch: never (the list is the one setup installed)" ;;
    *)
      age=$(($(date +%s) - at))
      when=$(date -u -d "@$at" +%Y-%m-%dT%H:%M:%SZ 2>/dev/null || say "$at")
      say "  last good fetch: $when, $((age / 60)) min ago"
      if [ "$age" -gt $((INTERVAL_MIN * 180)) ]; then
        say "  warning: no good fetch for three intervals; see: journalctl -t zel-krl-fetch, or syslog"
        bad=1
      fi
      ;;
  esac
  exit "$bad"
fi

if [ "$dry" = 0 ] && [ "$rooted" = 0 ] && [ "$(id -u)" != 0 ]; then
  die "run this as root (or with --dry-run, or --root DIR)"
fi
for c in ssh-keygen base64 cmp awk stat; do
  command -v "$c" >/dev/null 2>&1 || die "$c is needed and not found"
done
command -v curl >/dev/null 2>&1 || say "warning: curl not found; $FETCHER needs it" >&2

# sshd reads the files in sshd_config.d only when its main file says so.
main=$R/etc/ssh/sshd_config
if [ -f "$main" ]; then
  if ! grep -Eiq '^[[:space:]]*Include[[:space:]].*sshd_config\.d/\*\.conf' "$main"; then
    say "zel host setup: $main does not read /etc/ssh/sshd_config.d;" \
      "add this line at its top, then run this again (nothing was changed):" >&2
    say "Include /etc/ssh/sshd_config.d/*.conf" >&2
    exit 1
  fi
elif [ "$rooted" = 0 ]; then
  die "no $main: is the OpenSSH server installed?"
else
  say "note: no $main under $R; whether it reads sshd_config.d is not checked"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zel-setup.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
mkdir "$work/undo"
@FILES@
changes=0 n=0
# note WHAT: one change, printed as it is made (or would be).
note() {
  changes=$((changes + 1))
  if [ "$dry" = 1 ]; then say "would $*"; else say "$*"; fi
}
# owned DEST MODE: DEST has this mode and (when we are root) belongs to root.
owned() {
  st=$(stat -c '%a %u %g' "$1" 2>/dev/null) || return 1
  if [ "$(id -u)" = 0 ]; then [ "$st" = "$2 0 0" ]; else [ "${st%% *}" = "$2" ]; fi
}
ensure_dir() {
  [ -d "$R$1" ] && return 0
  note "create directory $1"
  [ "$dry" = 1 ] || { mkdir -p "$R$1" && chmod 755 "$R$1"; }
}
# put SRC DEST MODE: DEST gets SRC's bytes and MODE, owned by root, replaced
# in one rename; what it replaces is kept so that undo can put it back.
put() {
  dest=$R$2
  if [ -f "$dest" ] && cmp -s "$1" "$dest"; then
    owned "$dest" "$3" && return 0
    note "set mode $3 and owner root on $2"
  elif [ -e "$dest" ]; then
    note "update $2"
  else
    note "create $2"
  fi
  [ "$dry" = 1 ] && return 0
  n=$((n + 1))
  printf '%s\n' "$dest" >"$work/undo/$n.path"
  if [ -e "$dest" ]; then cp -p "$dest" "$work/undo/$n.old"; fi
  mkdir -p "${dest%/*}"
  cp "$1" "$dest.zel-new"
  chmod "$3" "$dest.zel-new"
  if [ "$(id -u)" = 0 ]; then chown 0:0 "$dest.zel-new"; fi
  mv -f "$dest.zel-new" "$dest"
}
undo() {
  for p in "$work"/undo/*.path; do
    [ -e "$p" ] || continue
    dest=$(cat "$p")
    if [ -e "${p%.path}.old" ]; then
      cp -p "${p%.path}.old" "$dest.zel-new" && mv -f "$dest.zel-new" "$dest"
    else
      rm -f "$dest"
    fi
  done
  rm -f "$work"/undo/*
}
# sshd must take the files, and no setting read before zel.conf may win
# over ours (sshd keeps the first value it reads).
check_sshd() {
  out=$(sshd -t 2>&1) || { say "$out" >&2; return 1; }
  eff=$(sshd -T 2>&1) || { say "$eff" >&2; return 1; }
  for want in "trustedusercakeys $ZEL_DIR/user_ca.pub" "revokedkeys $KRL" \
    "authorizedprincipalscommand /bin/echo %u@$HOST" "authorizedprincipalscommanduser nobody"; do
    if ! printf '%s\n' "$eff" | grep -Fxq -- "$want"; then
      say "sshd does not take \"$want\": a file read before $CONF sets it otherwise" >&2
      return 1
    fi
  done
}
reload_sshd() {
  if [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
    if systemctl reload ssh 2>/dev/null || systemctl reload sshd 2>/dev/null; then
      say "reloaded sshd"
      return 0
    fi
  fi
  pid=$(cat /run/sshd.pid 2>/dev/null || cat /var/run/sshd.pid 2>/dev/null || true)
  case $pid in
    '' | *[!0-9]*) ;;
    *) if kill -HUP "$pid" 2>/dev/null; then say "reloaded sshd"; return 0; fi ;;
  esac
  say "warning: could not reload sshd; reload it to take the new settings" >&2
}

# The host's keys, as files of their public halves.
host_keys() {
  for k in "$R"/etc/ssh/ssh_host_*_key.pub; do [ -f "$k" ] && printf '%s\n' "$k"; done
  if [ "$rooted" = 0 ] && command -v sshd >/dev/null 2>&1; then
    sshd -T 2>/dev/null | awk '$1 == "hostkey" {print $2 ".pub"}'
  fi
  return 0
}
# host_cert SRC DEST: checks that SRC certifies a key of this host
# (host_cert_mode=check), or installs it at DEST (put).
host_cert() {
  if [ "$host_cert_mode" = put ]; then
    put "$1" "$2" 644
    return 0
  fi
  want=$(ssh-keygen -l -f "$1" 2>/dev/null | awk '{print $2}')
  [ -n "$want" ] || die "the host certificate ${2##*/} in this script is damaged"
  for k in $(host_keys); do
    [ "$(ssh-keygen -l -f "$k" 2>/dev/null | awk '{print $2}')" = "$want" ] && return 0
  done
  die "the host certificate ${2##*/} is for key $want, which this host does not have;" \
    "make the script again with this host's key: zel-gateway host setup $HOST --host-key FILE (nothing was changed)"
}
host_cert_mode=check
@HOST_CERT_CHECKS@
# What sshd reads.
ensure_dir "$ZEL_DIR"
put "$work/user_ca.pub" "$ZEL_DIR/user_ca.pub" 644
embedded=$(krl_info "$work/revoked.krl") || die "the revocation list in this script is damaged"
if installed=$(krl_info "$R$KRL") && ver_ge "${installed%% *}" "${embedded%% *}"; then
  # The fetcher has put a list at least as new in place: keep it.
  put "$R$KRL" "$KRL" 644
else
  put "$work/revoked.krl" "$KRL" 644
fi
host_cert_mode=put
@HOST_CERT_CHECKS@
ensure_dir /etc/ssh/sshd_config.d
put "$work/zel.conf" "$CONF" 644
if [ "$changes" -gt 0 ] && [ "$dry" = 0 ] && [ "$rooted" = 0 ]; then
  if ! check_sshd; then
    undo
    die "sshd refused the new settings; the previous files are back in place"
  fi
  reload_sshd
fi
rm -f "$work"/undo/*

# What keeps the revocation list fresh.
if [ -f "$work/gateway-ca.pem" ]; then put "$work/gateway-ca.pem" "$ZEL_DIR/gateway-ca.pem" 644; fi
ensure_dir /var/lib/zel
put "$work/zel-krl-fetch" "$FETCHER" 755
if [ "$rooted" = 1 ] || [ -d /run/systemd/system ]; then
  before=$changes
  put "$work/zel-krl-fetch.service" /etc/systemd/system/zel-krl-fetch.service 644
  put "$work/zel-krl-fetch.timer" /etc/systemd/system/zel-krl-fetch.timer 644
  if [ "$rooted" = 0 ]; then
    if [ "$changes" -gt "$before" ] || ! systemctl is-enabled --quiet zel-krl-fetch.timer ||
      ! systemctl is-active --quiet zel-krl-fetch.timer; then
      note "enable and start zel-krl-fetch.timer"
      if [ "$dry" = 0 ]; then
        systemctl daemon-reload
        systemctl enable --quiet zel-krl-fetch.timer
        systemctl restart zel-krl-fetch.timer
      fi
    fi
  fi
elif [ -d /etc/cron.d ]; then
  put "$work/zel-krl-fetch.cron" /etc/cron.d/zel-krl-fetch 644
else
  say "warning: neither systemd nor cron here: run $FETCHER every $INTERVAL_MIN minutes" >&2
fi

plural=changes
if [ "$changes" -eq 1 ]; then plural=change; fi
if [ "$changes" -eq 0 ]; then
  say "nothing to change: host $HOST is set up for zel"
elif [ "$dry" = 1 ]; then
  say "dry run: $changes $plural, none made"
else
  if [ "$rooted" = 0 ]; then
    "$FETCHER" || say "warning: the first fetch failed; the list from this script stays until one succeeds" >&2
  fi
  say "done: $changes $plural; see the list's age with: sh $0 --status"
fi
)zel";

// The download replaces the installed list only after it passes the size limit (16777216 bytes, 16
// MiB), parses as a list and is not older than the installed one. Equal versions pass, so a
// version 7 with other bytes replaces version 7. When the installed list cannot be read, the
// version test is skipped and the new list goes in. krl.fetched is rewritten even when the bytes
// match, since it records the last good fetch and not the last change. curl honours -q, which
// skips its configuration file, only as the first argument.
const char kFetcherText[] = R"zel(#!/bin/sh
# zel-krl-fetch: fetches host @HOST@'s key revocation list from the zel
# Gateway and puts it where sshd's RevokedKeys reads it (sshd reads it at
# each log-in, so nothing is reloaded). On any failure the installed list
# stays, the failure is logged and the exit status is 1. Installed by zel's
# host setup; --root DIR works under DIR instead of /.
set -eu
umask 022
PATH=/usr/sbin:/usr/bin:/sbin:/bin
LC_ALL=C
export PATH LC_ALL

URL=@KRL_URL_Q@
PROTO=@PROTO_Q@
CA_BUNDLE=@CA_BUNDLE_Q@
MAX_BYTES=16777216

R=
if [ "${1:-}" = --root ]; then R=${2:?--root needs a directory}; fi
KRL=$R/etc/ssh/zel/revoked.krl
FETCHED=$R/var/lib/zel/krl.fetched

log() {
  printf 'zel-krl-fetch: %s\n' "$2" >&2
  # Under systemd standard error is the journal already.
  if [ -z "${INVOCATION_ID:-}" ]; then logger -t zel-krl-fetch -p "auth.$1" -- "$2" 2>/dev/null || true; fi
}
fail() {
  log err "$1; the installed list stays"
  exit 1
}
krl_version() {
  ssh-keygen -Q -l -f "$1" 2>/dev/null | awk '/^# KRL version /{v=$4} END{if (v == "") exit 1; print v}'
}
ver_ge() {
  [ ${#1} -ne ${#2} ] && { [ ${#1} -gt ${#2} ]; return; }
  [ "$(printf '%s\n%s\n' "$1" "$2" | sort | tail -n 1)" = "$1" ]
}

# In the list's own directory, so that the rename below replaces it at once.
tmp=$(mktemp "$R/etc/ssh/zel/.revoked.krl.XXXXXX") || fail "cannot make a file in $R/etc/ssh/zel"
trap 'rm -f "$tmp" "$tmp.err"' EXIT
trap 'exit 1' HUP INT TERM
set -- -q --silent --show-error --fail --max-time 30 --max-filesize "$MAX_BYTES" \
  --proto "$PROTO" --output "$tmp"
if [ -n "$CA_BUNDLE" ]; then set -- "$@" --cacert "$R$CA_BUNDLE"; fi
if ! curl "$@" "$URL" 2>"$tmp.err"; then
  fail "download $URL: $(head -c 300 "$tmp.err" | tr -d '\n')"
fi
# A server that sends no length is not stopped by --max-filesize.
[ "$(wc -c <"$tmp")" -le "$MAX_BYTES" ] || fail "the list from $URL is larger than $MAX_BYTES bytes"
new=$(krl_version "$tmp") || fail "what $URL sent is not a key revocation list"
if old=$(krl_version "$KRL"); then
  ver_ge "$new" "$old" || fail "the list from $URL is version $new, older than the installed $old"
fi
if ! { [ -f "$KRL" ] && cmp -s "$tmp" "$KRL"; }; then
  chmod 644 "$tmp"
  mv -f "$tmp" "$KRL"
  log info "installed revocation list version $new"
fi
date +%s >"$FETCHED.new"
mv -f "$FETCHED.new" "$FETCHED"
)zel";

// sshd expands %u to the login name, so for alice on host db1 the command prints alice@db1, and a
// certificate must list that principal. In the doubled @ the first is literal and the second opens
// the mark. sshd refuses public key log-ins when the RevokedKeys file cannot be read, which is why
// setup installs the list before this file. check_sshd looks for these four settings in the output
// of sshd -T; a value changed only here makes setup put the old files back. Nothing follows
// @HOST_CERTS@, so its text must bring its own line ends.
const char kSshdConfText[] = R"zel(# zel: log-ins with certificates from the zel Gateway's user CA, each for
# LOGIN@@HOST@ only, unless the key is on the Gateway's revocation list.
# Written by zel's host setup; run it again rather than editing this.
TrustedUserCAKeys /etc/ssh/zel/user_ca.pub
RevokedKeys /etc/ssh/zel/revoked.krl
AuthorizedPrincipalsCommand /bin/echo %u@@HOST@
AuthorizedPrincipalsCommandUser nobody
@HOST_CERTS@)zel";

// ProtectSystem=strict makes the file system read-only to the fetcher, so ReadWritePaths has to
// name both directories it writes: /etc/ssh/zel for the temporary file and the rename,
// /var/lib/zel for krl.fetched. systemd cannot start the unit when a path listed there is missing;
// setup creates both before it starts the timer. With Type=oneshot the unit lasts as long as the
// script, and its exit status 1 marks the unit failed. There is no [Install] section because the
// timer starts it. systemd sets INVOCATION_ID, by which the fetcher knows to skip logger.
const char kServiceText[] = R"zel([Unit]
Description=Fetch zel's key revocation list for sshd
Wants=network-online.target
After=network-online.target

[Service]
Type=oneshot
ExecStart=/usr/local/sbin/zel-krl-fetch
ProtectSystem=strict
ReadWritePaths=/etc/ssh/zel /var/lib/zel
ProtectHome=yes
PrivateTmp=yes
NoNewPrivileges=yes
)zel";

// OnActiveSec counts from the start of the timer and gives the first run; OnUnitActiveSec counts
// from the service's last activation, so it needs that first run to count from. With an interval
// of 5 the fetcher runs after 10 seconds and then about every 5 minutes, and --status warns once
// the last good fetch is more than 5 * 180 = 900 seconds old, three intervals. AccuracySec
// replaces systemd's default slack of a minute, which would be large beside a short interval.
// Without a Unit= line the timer starts the service of the same name.
const char kTimerText[] = R"zel([Unit]
Description=Fetch zel's key revocation list every @INTERVAL_MIN@ min

[Timer]
OnActiveSec=10s
OnUnitActiveSec=@INTERVAL_MIN@min
AccuracySec=10s

[Install]
WantedBy=timers.target
)zel";

const char kCronText[] = R"zel(# zel: fetch the key revocation list every @INTERVAL_MIN@ min
@CRON_TIMES@ root /usr/local/sbin/zel-krl-fetch
)zel";

}  // namespace zel::server::hosts

#!/bin/sh
# The layout's one-way dependencies, read from the code's own includes:
#   - the shared floors (src/base, src/json, src/protocol) include no wing,
#     base includes no other folder of ours, json only base;
#   - the client wing (src/client/) never includes the server wing
#     (src/server/), and the server wing never includes the client wing;
#   - the development Gateway (tools/devgw) stands on the floors only.
# Prints each offending include as file:line and fails when there is one.
# Usage: check_includes.sh <source dir>
set -eu
root="${1:?usage: check_includes.sh <source dir>}"
status=0

# forbid <folder> <pattern of included paths> <what the rule says>
forbid() {
  [ -d "$root/$1" ] || return 0
  hits=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]+\"($2)" "$root/$1" || true)
  if [ -n "$hits" ]; then
    printf '%s\n' "$1 must not include $3:" "$hits" | sed "s#$root/##"
    status=1
  fi
}

forbid src/base 'json/|protocol/|client/|server/' 'json, protocol or a wing'
forbid src/json 'protocol/|client/|server/' 'protocol or a wing'
forbid src/protocol 'client/|server/' 'a wing'
forbid src/client 'server/' 'the server wing'
forbid src/server 'client/' 'the client wing'
forbid tools/devgw 'client/|server/' 'a wing'

[ "$status" -eq 0 ] && echo "layout: every include points down or stays in its wing"
exit "$status"

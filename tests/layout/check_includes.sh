#!/bin/sh
# The layout's one-way dependencies, read from the code's own includes:
#   - the shared floors (src/base, src/json, src/protocol) include no wing,
#     base includes no other folder of ours, json only base;
#   - the client wing (src/client/) never includes the server wing
#     (src/server/), and the server wing never includes the client wing.
# Prints each offending include as file:line and fails when there is one.
# Usage: check_includes.sh <source dir>
set -eu
src="${1:?usage: check_includes.sh <source dir>}/src"
status=0

# forbid <folder> <pattern of included paths> <what the rule says>
forbid() {
  [ -d "$src/$1" ] || return 0
  hits=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]+\"($2)" "$src/$1" || true)
  if [ -n "$hits" ]; then
    printf '%s\n' "$1 must not include $3:" "$hits" | sed "s#$src/##"
    status=1
  fi
}

forbid base 'json/|protocol/|client/|server/' 'json, protocol or a wing'
forbid json 'protocol/|client/|server/' 'protocol or a wing'
forbid protocol 'client/|server/' 'a wing'
forbid client 'server/' 'the server wing'
forbid server 'client/' 'the client wing'

[ "$status" -eq 0 ] && echo "layout: every include points down or stays in its wing"
exit "$status"

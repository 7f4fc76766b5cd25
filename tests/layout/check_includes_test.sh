#!/bin/sh
# check_includes.sh on small made-up trees: each include of the first table
# must fail it, naming the file and line; the second table's all pass it.
# Usage: check_includes_test.sh <path of check_includes.sh>
set -eu
check="${1:?usage: check_includes_test.sh <check_includes.sh>}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

# file of the tree, the path it includes
bad='
src/base/a.cpp                   json/value.h
src/json/a.cpp                   protocol/records.h
src/cast/a.h                     protocol/records.h
src/cast/a.cpp                   client/recorder/recorder.h
src/protocol/a.cpp               server/store/store.h
src/client/session/a.cpp         server/store/store.h
src/server/api/a.cpp             client/gateway/client.h
src/client/update/a.cpp          client/session/session.h
src/client/gateway/a.cpp         client/device/signer.h
src/client/recorder/a.cpp        client/cli/command.h
src/server/approval/a.cpp        server/web/pages.h
src/server/approval/a.cpp        server/http/server.h
src/server/approval/a.cpp        server/api/api.h
src/server/store/sqlite/a.cpp    server/config/config.h
src/server/store/a.cpp           server/approval/requests.h
src/server/web/a.cpp             server/cmd/serve.h
src/server/hosts/a.cpp           server/web/pages.h
src/server/gateway/a.cpp         server/cmd/serve.h
tools/devgw/a.cpp                server/ca/issuer.h
'
good='
src/server/api/a.cpp             server/store/store.h
src/server/web/a.cpp             server/config/config.h
src/server/web/a.cpp             cast/reader.h
src/server/gateway/a.cpp         server/web/pages.h
src/server/gateway/a.cpp         server/api/api.h
src/server/cmd/a.cpp             server/gateway/gateway.h
src/server/main.cpp              server/cmd/root.h
src/server/store/sqlite/a.cpp    server/store/store.h
src/server/hosts/a.cpp           server/store/store.h
src/client/cli/a.cpp             cast/reader.h
src/client/cli/a.cpp             client/gateway/client.h
src/client/session/a.cpp         protocol/records.h
src/client/main.cpp              client/cli/root.h
src/cast/a.cpp                   json/value.h
src/cast/a.cpp                   base/error.h
src/protocol/a.cpp               base/error.h
tools/devgw/a.cpp                protocol/records.h
src/server/config/a.cpp          toml++/toml.hpp
'

# put <tree> <file> <included path>
put() {
  mkdir -p "$1/$(dirname "$2")"
  printf '// a line before it\n#include "%s"\n' "$3" >>"$1/$2"
}

echo "$bad" | while read -r file inc; do
  [ -n "$file" ] || continue
  rm -rf "$tmp/bad" && put "$tmp/bad" "$file" "$inc"
  if out=$(sh "$check" "$tmp/bad"); then
    echo "FAIL: $file including $inc passed"
    exit 1
  fi
  case "$out" in
  *"$file:2:"*) ;;
  *) echo "FAIL: $file including $inc: no $file:2 in: $out" && exit 1 ;;
  esac
done || status=1

echo "$good" | while read -r file inc; do
  [ -n "$file" ] || continue
  put "$tmp/good" "$file" "$inc"
done
if ! out=$(sh "$check" "$tmp/good"); then
  echo "FAIL: allowed includes refused:" "$out"
  status=1
fi

[ "$status" -eq 0 ] && echo "check_includes: every case as expected"
exit "$status"

#!/bin/sh
# The layout's one-way dependencies, read from the code's own includes.
#
# A unit is a floor (src/base, src/json, src/protocol, src/cast), a folder of
# a wing (src/client/<folder>, src/server/<folder>, with its subfolders), a
# wing's entry (the files directly in src/client or src/server) or
# tools/devgw. The table below gives each unit what it includes directly; it
# may also include what those include, and so on down (the chain of
# ARCHITECTURE.md's drawing). Every unit but a floor may include every
# floor; no floor includes a wing, and the two wings never include each
# other.
#
# In the table "server/*" is every folder of that wing, "-server/cmd" takes
# one away, "-" is nothing beside itself. The rows "client/*" and "server/*"
# are the rule of a folder that has no row of its own yet.
#
# Prints each offending include as file:line and fails when there is one.
# Usage: check_includes.sh <source dir>
set -eu
root="${1:?usage: check_includes.sh <source dir>}"

rules='
base             -
json             base
protocol         json
cast             json

client/gateway   -
client/device    client/gateway
client/recorder  -
client/update    -
client/session   client/device client/recorder client/gateway
client/cli       client/session client/update client/device client/gateway client/recorder
client           client/*
client/*         client/* -client/cli

server/store     -
server/config    -
server/keys      -
server/audit     -
server/webauthn  -
server/http      -
server/metrics   server/http
server/ca        server/keys
server/approval  server/store server/config server/audit server/webauthn
server/accounts  server/store server/audit server/oidc server/webauthn
server/notify    server/approval server/push
server/api       server/approval server/http server/config server/keys
server/web       server/accounts server/approval server/http server/push
server/gateway   server/* -server/cmd
server/cmd       server/*
server           server/*
server/*         server/* -server/web -server/cmd -server/gateway

tools/devgw      -
'
floors='base json protocol cast'

cd "$root"
set --
for d in src tools/devgw; do [ -d "$d" ] && set -- "$@" "$d"; done
[ $# -gt 0 ] || { echo "layout: no sources under $root" >&2; exit 1; }

grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$@" |
  awk -v rules="$rules" -v floors="$floors" '
# The unit a path belongs to; "" for one that is none of ours.
function unit(p, n, c) {
  n = split(p, c, "/")
  if (c[1] == "tools") return n >= 3 ? c[1] "/" c[2] : ""
  if (!(c[1] in known)) return ""
  if (c[1] == "client" || c[1] == "server") return n >= 3 ? c[1] "/" c[2] : c[1]
  return n >= 2 ? c[1] : ""
}
function wing(u) { return u ~ /^(client|server)(\/|$)/ ? substr(u, 1, 6) : "" }
function rowOf(u) { return (u in row) ? u : (wing(u) != "" && (wing(u) "/*") in row ? wing(u) "/*" : "") }
# Whether unit u may include unit v, through the chain of the table.
function may(u, v, seen, r, n, w, i, ok) {
  if (u == v) return 1
  if (!(u in floor) && v in floor) return 1
  r = rowOf(u)
  if (r == "" || index(seen, "|" u "|")) return 0
  n = split(row[r], w, " ")
  for (i = 1; i <= n; i++) if (w[i] == "-" v) return 0
  ok = 0
  for (i = 1; i <= n && !ok; i++) {
    if (w[i] ~ /^-/) continue
    if (w[i] ~ /\/\*$/) ok = wing(v) == substr(w[i], 1, 6) && (v != wing(v))
    else ok = may(w[i], v, seen "|" u "|")
  }
  return ok
}
BEGIN {
  known["client"]; known["server"]
  n = split(floors, f, " ")
  for (i = 1; i <= n; i++) { known[f[i]]; floor[f[i]] }
  n = split(rules, line, "\n")
  for (i = 1; i <= n; i++) {
    if (split(line[i], w, " ") == 0) continue
    row[w[1]] = substr(line[i], index(line[i], w[1]) + length(w[1]))
  }
  status = 0
}
{
  # file:line:#include "path"
  file = $0; sub(/:.*/, "", file)
  rest = substr($0, length(file) + 2)
  ln = rest; sub(/:.*/, "", ln)
  inc = rest; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
  from = file; sub(/^src\//, "", from)
  u = unit(from); v = unit(inc)
  if (u == "" || v == "") next
  if (!may(u, v, "")) {
    printf "%s:%s: %s may not include %s\n", file, ln, u, inc
    status = 1
  }
}
END {
  if (status == 0) print "layout: every include points down its chain or to a floor"
  exit status
}'

#!/usr/bin/env bash
# Writes latest.json, the release index that `zel update` and
# `zel version --check` read, for a directory holding the release packages.
#
#   scripts/make-latest-json.sh RELEASE_DIR DOWNLOADS_URL [VERSION]
#
# RELEASE_DIR holds the packages cpack made: zel_<version>_amd64.deb and/or
# zel-<version>-<release>.x86_64.rpm (one of each at most; the Gateway's
# packages beside them are not part of the index). DOWNLOADS_URL is
# the downloads page the program was built with (ZEL_DOWNLOADS_URL); the
# packages must be published right below it, because the program refuses
# package addresses outside it. VERSION defaults to the version in the
# package file names, which must agree.
#
# The index is written to RELEASE_DIR/latest.json (replaced in one step).
set -euo pipefail

usage() {
  echo "usage: $0 RELEASE_DIR DOWNLOADS_URL [VERSION]" >&2
  exit 2
}
[ $# -ge 2 ] && [ $# -le 3 ] || usage
dir=$1
page=${2%/}
version=${3:-}

[ -d "$dir" ] || { echo "$0: $dir is not a directory" >&2; exit 1; }
case $page in
  https://*) ;;
  *) echo "$0: the downloads page must be an https:// address: $page" >&2; exit 1 ;;
esac
# Texts go into JSON strings unescaped, so keep them to plain characters.
safe='^[A-Za-z0-9._~+:/%@-]+$'
[[ $page =~ $safe ]] || { echo "$0: unexpected characters in $page" >&2; exit 1; }

shopt -s nullglob
debs=("$dir"/zel_*_amd64.deb)
rpms=("$dir"/zel-[0-9]*.x86_64.rpm)
shopt -u nullglob
if [ ${#debs[@]} -gt 1 ] || [ ${#rpms[@]} -gt 1 ]; then
  echo "$0: more than one package of a kind in $dir" >&2
  exit 1
fi
if [ ${#debs[@]} -eq 0 ] && [ ${#rpms[@]} -eq 0 ]; then
  echo "$0: no zel_*_amd64.deb or zel-*.x86_64.rpm in $dir" >&2
  exit 1
fi

# key|file lines for the packages found.
entries=()
versions=()
if [ ${#debs[@]} -eq 1 ]; then
  f=$(basename "${debs[0]}")
  v=${f#zel_}
  versions+=("${v%_amd64.deb}")
  entries+=("linux-deb-amd64|$f")
fi
if [ ${#rpms[@]} -eq 1 ]; then
  f=$(basename "${rpms[0]}")
  v=${f#zel-}
  v=${v%.x86_64.rpm}
  versions+=("${v%-*}")  # drop the package release
  entries+=("linux-rpm-x86_64|$f")
fi
for v in "${versions[@]}"; do
  if [ -z "$version" ]; then
    version=$v
  elif [ "$v" != "$version" ]; then
    echo "$0: package version $v does not match $version" >&2
    exit 1
  fi
done
[[ $version =~ ^[0-9A-Za-z.+~-]+$ ]] || { echo "$0: unexpected version text: $version" >&2; exit 1; }

downloads=""
digests=""
sep=""
for e in "${entries[@]}"; do
  key=${e%%|*}
  file=${e#*|}
  [[ $file =~ $safe ]] || { echo "$0: unexpected characters in $file" >&2; exit 1; }
  sum=$(sha256sum "$dir/$file" | cut -d' ' -f1)
  downloads+="$sep        \"$key\": \"$page/$file\""
  digests+="$sep        \"$key\": \"$sum\""
  sep=$',\n'
done

tmp=$(mktemp "$dir/.latest.json.XXXXXX")
trap 'rm -f "$tmp"' EXIT
cat >"$tmp" <<JSON
{
  "components": {
    "zel-cli": {
      "version": "$version",
      "downloads": {
$downloads
      },
      "sha256": {
$digests
      }
    }
  }
}
JSON
chmod 0644 "$tmp"
mv "$tmp" "$dir/latest.json"
trap - EXIT
echo "$dir/latest.json: zel-cli $version (${#entries[@]} package(s))"

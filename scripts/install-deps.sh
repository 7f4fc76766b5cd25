#!/usr/bin/env bash
# Installs the Debian 12 packages zel needs to build, test and demo; with
# --bench also those bench/gateway_vs_nginx.sh measures against or with
# (not needed in CI).
# Idempotent: only missing packages are installed. Runs as root or through sudo.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  libcurl4-openssl-dev libssl-dev libcli11-dev libcpp-httplib-dev
  libsqlite3-dev libmicrohttpd-dev libtomlplusplus-dev libpq-dev postgresql
  # Approvers' passwords (Argon2id) and second-factor secrets.
  libsodium-dev
  # Passkeys: the CBOR of WebAuthn.
  libcbor-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  # The format check and clang-tidy in CI.
  clang-format clang-tidy
  openssh-client openssh-server tmux asciinema
  # rsync -e ssh through zel proxy in the end-to-end tests.
  rsync
  python3 python3-cryptography
  help2man rpm zsh fish file
  # systemd-analyze scores the hardening of zel-gateway's unit in the packaging test.
  systemd
  # The approvers' pages are tested in headless Chromium driven by
  # playwright-core (tests/browser, fetched by npm from its lock file).
  nodejs chromium
)
# npm comes with nodejs where nodejs is not Debian's own build.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi
if [ "${1:-}" = "--bench" ]; then
  packages+=(wrk nginx-light curl)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
else
  sudo=(sudo)
fi

echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

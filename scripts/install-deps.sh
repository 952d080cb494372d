#!/usr/bin/env bash
# Installs the Debian 12 packages the build needs; with --package also what
# building the Debian package needs, with --test also what the tests need.
# Skips apt entirely when everything is already there.
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libboost1.74-dev libsqlite3-dev libsystemd-dev libjemalloc-dev)
# --package: what building the Debian package needs (the tests check it too)
if [[ "${1:-}" == "--package" || "${1:-}" == "--test" ]]; then
  packages+=(build-essential dpkg-dev debhelper scdoc)
fi
if [[ "${1:-}" == "--test" ]]; then
  packages+=(libgtest-dev libbenchmark-dev libldns-dev python3 python3-pytest python3-dnspython python3-prometheus-client
             bind9-dnsutils iproute2 util-linux sqlite3 procps clang libclang-rt-14-dev
             lintian systemd debootstrap systemd-container)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

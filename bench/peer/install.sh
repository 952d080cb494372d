#!/usr/bin/env bash
# Installs what the side-by-side benchmark needs, when missing. Services that
# the packages would start on the host are held back: the benchmark starts
# its own copies inside namespaces.
set -euo pipefail
packages=(dnsperf nginx-light linux-perf pdns-server pdns-backend-sqlite3 bind9-dnsutils sqlite3 python3-dnspython g++ cmake ninja-build)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0

policy=/usr/sbin/policy-rc.d
made_policy=0
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
  made_policy=1
fi
trap 'if ((made_policy)); then rm -f "$policy"; fi' EXIT
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"

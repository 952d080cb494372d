#!/usr/bin/env bash
# Runs the system tests inside fresh mount and network namespaces, so the real
# binary can own port 53 and /home/root/kestrum without touching the host.
set -euo pipefail
binary=$(realpath "${1:-build/kestrum-dns}")
shift || true
cd "$(dirname "$0")"
exec unshare --mount --net --propagation private -- \
  env KESTRUM_BINARY="$binary" /usr/bin/python3 -m pytest -p no:cacheprovider -q -rs "$@" .

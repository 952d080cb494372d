#!/usr/bin/env bash
# Checks the install rules, the Debian package and the service unit of a
# configured and built release tree (default: build/).
set -euo pipefail
build=$(realpath "${1:-build}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "packaging: FAIL: $*"; exit 1; }

DESTDIR="$work/root" cmake --install "$build" >/dev/null
[[ -x "$work/root/usr/sbin/kestrum-dns" ]] || fail "binary not installed in /usr/sbin"
unit="$work/root/usr/lib/systemd/system/kestrum-dns.service"
[[ -f "$unit" ]] || fail "service unit not installed"
grep -qx 'ExecStart=/usr/sbin/kestrum-dns' "$unit" || fail "unit does not start /usr/sbin/kestrum-dns"

if command -v systemd-analyze >/dev/null; then
  # verify insists that ExecStart exists: point a copy at the staged binary
  sed "s#^ExecStart=.*#ExecStart=$work/root/usr/sbin/kestrum-dns#" "$unit" >"$work/kestrum-dns.service"
  out=$(systemd-analyze verify "$work/kestrum-dns.service" 2>&1 | grep -v -e 'Unit kestrum-dns.service not found' -e '^$' || true)
  [[ -z "$out" ]] || fail "systemd-analyze verify: $out"
fi

(cd "$build" && cpack -G DEB >/dev/null) || fail "cpack -G DEB"
deb=$(ls -t "$build"/kestrum-dns_*.deb | head -n 1)
contents=$(dpkg-deb -c "$deb")
for path in ./usr/sbin/kestrum-dns ./usr/lib/systemd/system/kestrum-dns.service ./usr/share/doc/kestrum-dns/README.md; do
  grep -q " $path\$" <<<"$contents" || fail "package lacks $path"
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libsqlite3-0 libstdc++6; do
  grep -q "$lib" <<<"$depends" || fail "package does not depend on $lib"
done
echo "packaging: 1 passed, 0 failed"

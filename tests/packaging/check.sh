#!/usr/bin/env bash
# Checks the install rules of a configured and built release tree (default:
# build/) and the Debian packages (built into build-deb/ unless DEB_DIR is
# given): their contents, maintainer scripts, dependencies, and lintian.
#
#   tests/packaging/check.sh [BUILD_DIR [DEB_DIR]]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build}")
debs=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
# check NAME COMMAND...: runs COMMAND, prints its outcome (and its output on failure).
check() {
  local name=$1 out; shift
  if out=$("$@" 2>&1); then
    echo "ok: $name"
    passed=$((passed + 1))
  else
    echo "FAIL: $name"
    sed 's/^/    /' <<<"$out"
    failed=$((failed + 1))
  fi
}

install_rules() {
  DESTDIR="$work/root" cmake --install "$build" >/dev/null &&
    [[ -x "$work/root/usr/sbin/kestrum-dns" ]] &&
    grep -qx 'ExecStart=/usr/sbin/kestrum-dns' "$work/root/usr/lib/systemd/system/kestrum-dns.service"
}
check "cmake --install: binary and unit" install_rules

# verify insists that ExecStart exists: a copy points at the staged binary.
verify_unit() {
  sed "s#^ExecStart=.*#ExecStart=$work/root/usr/sbin/kestrum-dns#" \
    "$work/root/usr/lib/systemd/system/kestrum-dns.service" >"$work/kestrum-dns.service"
  local out
  # --man=no: the manual page is in the package, not installed here.
  out=$(systemd-analyze verify --man=no "$work/kestrum-dns.service" 2>&1 |
    grep -v -e 'Unit kestrum-dns.service not found' -e '^$' || true)
  echo "$out"
  [[ -z "$out" ]]
}
check "systemd-analyze verify" verify_unit

if [[ -z "$debs" ]]; then
  debs=build-deb
  bash packaging/build-deb.sh "$debs"
fi
deb=$(ls "$debs"/kestrum-dns_*.deb | head -n 1)

contents() {
  local listing path
  listing=$(dpkg-deb -c "$deb")
  for path in ./usr/sbin/kestrum-dns ./lib/systemd/system/kestrum-dns.service \
    ./usr/share/man/man8/kestrum-dns.8.gz ./usr/share/doc/kestrum-dns/copyright; do
    grep -q " $path\$" <<<"$listing" || { echo "missing $path"; return 1; }
  done
  ls "$debs"/kestrum-dns-dbgsym_*.deb
}
check "package contents, and the debug symbols apart" contents

# Installing enables and starts, upgrading restarts, removing stops, purging forgets.
maintainer_scripts() {
  dpkg-deb -e "$deb" "$work/control" &&
    grep -q "deb-systemd-helper enable 'kestrum-dns.service'" "$work/control/postinst" &&
    grep -q "_dh_action=restart" "$work/control/postinst" &&
    grep -q "deb-systemd-invoke stop 'kestrum-dns.service'" "$work/control/prerm" &&
    grep -q "deb-systemd-helper purge 'kestrum-dns.service'" "$work/control/postrm"
}
check "maintainer scripts from dh_installsystemd" maintainer_scripts

depends() {
  local list lib; list=$(dpkg-deb -f "$deb" Depends)
  echo "$list"
  for lib in libc6 libstdc++6 libsqlite3-0 libsystemd0 libjemalloc2; do
    grep -q "\b$lib\b" <<<"$list" || return 1
  done
}
check "dependencies from the shared libraries" depends

# Information tags (-I) are shown; an error or a warning fails.
lintian_clean() {
  lintian --pedantic -I --fail-on error,warning "$debs"/kestrum-dns_*.changes
}
check "lintian: no error, no warning" lintian_clean

echo "packaging: $passed passed, $failed failed"
((failed == 0))

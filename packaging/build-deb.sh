#!/usr/bin/env bash
# Builds the Debian packages from a copy of this checkout, so that nothing
# lands beside or inside the checkout: packaging/build-deb.sh OUTDIR
# leaves kestrum-dns_*.deb, kestrum-dns-dbgsym_*.deb and the .changes file
# in OUTDIR. The files git tracks or would track are copied, committed or not.
set -euo pipefail
out=$(realpath -m "${1:?usage: packaging/build-deb.sh OUTDIR}")
cd "$(dirname "$0")/.."
mkdir -p "$out"
rm -rf "$out/kestrum-dns" "$out"/kestrum-dns[_-]*  # only what an earlier build left
mkdir "$out/kestrum-dns"
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
  if [[ -e "$f" ]]; then printf '%s\0' "$f"; fi  # not deleted in the working tree
done | tar --null -T - -cf - | tar -xf - -C "$out/kestrum-dns"
(cd "$out/kestrum-dns" && dpkg-buildpackage -b -us -uc) >"$out/build.log" 2>&1 ||
  { tail -n 40 "$out/build.log"; echo "dpkg-buildpackage failed; log: $out/build.log" >&2; exit 1; }
rm -rf "$out/kestrum-dns"

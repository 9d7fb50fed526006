#!/usr/bin/env bash
# interface_test.sh PACKAGE_DIR LIST_DIR: nm -D --defined-only of each
# platform library in the tavrel package lists exactly its interface, the
# functions of LIST_DIR/<library>.txt, and no test-control function.
# Exits 77 (skipped) when the packaged tree does not know the option that
# leaves the test controls out (scripts/package passes it regardless).
set -euo pipefail
dir=$1
lists=$2
# An option declared by the project is a BOOL in the cache; a -D value that no
# option took stays UNINITIALIZED.
if ! grep -q '^TAVREL_TEST_CONTROLS:BOOL=OFF$' "$dir/build/CMakeCache.txt"; then
  echo "interface: this tree has no TAVREL_TEST_CONTROLS option, so its packaged" \
       "platform libraries keep their test controls: skipped" >&2
  exit 77
fi
deb=$(ls "$dir"/debs/tavrel_*.deb)
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-interface-XXXXXX")
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work"
status=0
for list in "$lists"/*.txt; do
  library=$(basename "$list" .txt)
  nm -D --defined-only "$work/usr/lib/tavrel/$library" | awk '{print $NF}' | LC_ALL=C sort >"$work/$library.nm"
  if ! diff -u "$list" "$work/$library.nm" >&2; then
    echo "interface: $library exports differ from its interface (- interface, + exported)" >&2
    status=1
  fi
done
exit $status

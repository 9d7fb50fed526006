#!/usr/bin/env bash
# package_test.sh PACKAGE_DIR TEST_DIR VERSION: the packages that
# scripts/package left in PACKAGE_DIR/debs, each checked for its metadata and
# files, then all extracted with dpkg-deb -x into one temporary root, and the
# host's road of both adapters run from its usr/ (road.sh).
set -euo pipefail
dir=$1
here=$2
version=$3
debs=$dir/debs
arch=$(dpkg --print-architecture)
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "package: $*" >&2; exit 1; }

# package architecture expected-dependency
check() {
  local package=$1 architecture=$2 dependency=$3
  local deb=$debs/${package}_${version}-1_${architecture}.deb
  [ -f "$deb" ] || fail "missing $deb"
  [ "$(dpkg-deb -f "$deb" Package)" = "$package" ] || fail "$deb: wrong Package"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version-1" ] || fail "$deb: wrong Version"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$architecture" ] || fail "$deb: wrong Architecture"
  for field in Maintainer Description Section; do
    [ -n "$(dpkg-deb -f "$deb" $field)" ] || fail "$deb: no $field"
  done
  if [ -n "$dependency" ]; then
    dpkg-deb -f "$deb" Depends | grep "$dependency" >/dev/null \
      || fail "$deb: Depends '$(dpkg-deb -f "$deb" Depends)' lacks $dependency"
  fi
  dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' | grep -v '/$' | LC_ALL=C sort >"$work/$package.files"
  if ! diff -u "$here/package-$package.txt" "$work/$package.files" >&2; then
    fail "$deb: files differ from tests/install/package-$package.txt (- expected, + packaged)"
  fi
  # Package-internal paths only: the files are owned by root.
  if dpkg-deb -c "$deb" | awk '{print $2}' | grep -v '^root/root$' >/dev/null; then
    fail "$deb: a file not owned by root"
  fi
  dpkg-deb -x "$deb" "$work/root"
}

check tavrel "$arch" libc6
check tavrel-tools "$arch" libc6
# The registry library hashes passwords with libxcrypt.
for package in tavrel tavrel-tools; do
  dpkg-deb -f "$debs/${package}_${version}-1_$arch.deb" Depends | grep libcrypt1 >/dev/null \
    || fail "$package does not depend on libcrypt1"
done
check tavrel-ldap-schema all ""
[ -z "$(dpkg-deb -f "$debs/tavrel-ldap-schema_${version}-1_all.deb" Depends)" ] \
  || fail "tavrel-ldap-schema depends on something"
# Not exec: the trap above must still remove the folder.
bash "$here/road.sh" "$work/root/usr" "$dir/build"

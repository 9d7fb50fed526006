#!/usr/bin/env bash
# package_test.sh PACKAGE_DIR TEST_DIR VERSION: the packages that
# scripts/package left in PACKAGE_DIR/debs, each checked for its metadata and
# files, then all extracted with dpkg-deb -x into one temporary root, and the
# host's road of both adapters run from its usr/ (road.sh). Before that, as
# root, the three are installed with dpkg into a root of their own (its own
# database, the maintainer scripts run against it through DPKG_ROOT) and
# purged again: the log folder comes and goes, nothing is left.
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
# Each package with binaries has its -dbgsym package: for every ELF file,
# the debug information under its build id.
for package in tavrel tavrel-tools; do
  ddeb=$debs/${package}-dbgsym_${version}-1_$arch.ddeb
  [ -f "$ddeb" ] || fail "missing $ddeb"
  [ "$(dpkg-deb -f "$ddeb" Depends)" = "$package (= $version-1)" ] \
    || fail "$ddeb: Depends '$(dpkg-deb -f "$ddeb" Depends)'"
  mkdir -p "$work/dbgsym-$package"
  dpkg-deb -x "$ddeb" "$work/dbgsym-$package"
  while read -r file; do
    id=$( { readelf -n "$work/root/$file" 2>/dev/null || true; } | awk '/Build ID:/ { print $3; exit }')
    [ -n "$id" ] || continue
    debug=$work/dbgsym-$package/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    [ -f "$debug" ] || fail "$ddeb: no debug information for $file ($id)"
    readelf -S "$debug" 2>/dev/null | grep -q '\.debug_info' || fail "$ddeb: $debug holds no .debug_info"
  done <"$work/$package.files"
done
# The installed directory page names installed paths, not the source tree's.
if gzip -dc "$work/root/usr/share/doc/tavrel/ldap.md.gz" |
     grep -nE '(platform|tests|tools|scripts)/|\.(cpp|h)\b|source tree only' >&2; then
  fail "the installed ldap.md names source paths (above)"
fi

# No maintainer script calls ldconfig (the libraries' folder is private);
# the logrotate rules are a conffile.
control=$work/control
dpkg-deb -e "$debs/tavrel_${version}-1_$arch.deb" "$control"
for script in postinst postrm preinst prerm triggers; do
  [ -f "$control/$script" ] || continue
  if grep -v '^[[:space:]]*#' "$control/$script" | grep -q ldconfig; then
    fail "the $script of tavrel runs ldconfig"
  fi
done
[ "$(cat "$control/conffiles")" = /etc/logrotate.d/tavrel ] || fail "conffiles: $(cat "$control/conffiles")"
cmp "$work/root/etc/logrotate.d/tavrel" "$here/../../doc/examples/logrotate.tavrel" \
  || fail "/etc/logrotate.d/tavrel is not doc/examples/logrotate.tavrel"

# The rules rotate by rename and create (no copytruncate) and parse as
# logrotate reads them (when it is installed), on a folder of the test's.
if grep -v "^[[:space:]]*#" "$work/root/etc/logrotate.d/tavrel" | grep -q copytruncate; then fail "the logrotate rules copy and truncate"; fi
if command -v logrotate >/dev/null; then
  logs=$work/logs
  mkdir -p "$logs"
  chmod 0750 "$logs"
  sed "s|/var/log/tavrel/|$logs/|" "$work/root/etc/logrotate.d/tavrel" >"$work/logrotate.conf"
  printf 'a trace line\n' >"$logs/tavrel.trace"
  chmod 0640 "$logs/tavrel.trace"
  logrotate -f -s "$work/logrotate.state" "$work/logrotate.conf" >"$work/logrotate.log" 2>&1 \
    || { cat "$work/logrotate.log" >&2; fail "logrotate refused the rules"; }
  [ "$(cat "$logs/tavrel.trace.1")" = "a trace line" ] || fail "logrotate did not rename the trace"
  [ -f "$logs/tavrel.trace" ] && [ ! -s "$logs/tavrel.trace" ] || fail "logrotate did not create a new trace"
  [ "$(stat -c %a "$logs/tavrel.trace")" = 640 ] || fail "the new trace is not mode 0640"
else
  echo "package: logrotate is not installed, its rules not tried" >&2
fi

if [ "$(id -u)" -eq 0 ]; then
  target=$work/dpkg-root
  mkdir -p "$target/var/lib/dpkg/info" "$target/var/lib/dpkg/updates" "$target/var/log"
  touch "$target/var/lib/dpkg/status"
  in_target() { dpkg --root="$target" --force-script-chrootless --force-depends "$@" >"$work/dpkg.log" 2>&1 \
                  || { cat "$work/dpkg.log" >&2; fail "dpkg $*"; }; }
  in_target -i "$debs/tavrel_${version}-1_$arch.deb" "$debs/tavrel-tools_${version}-1_$arch.deb" \
    "$debs/tavrel-ldap-schema_${version}-1_all.deb"
  [ "$(stat -c '%a %U:%G' "$target/var/log/tavrel")" = "750 root:adm" ] \
    || fail "/var/log/tavrel: $(stat -c '%a %U:%G' "$target/var/log/tavrel")"
  # The operator's own mode survives a reinstall; a remove keeps the traces.
  chmod 0700 "$target/var/log/tavrel"
  touch "$target/var/log/tavrel/tavrel.trace" "$target/var/log/tavrel/tavrel.trace.1.gz"
  in_target -i "$debs/tavrel_${version}-1_$arch.deb"
  [ "$(stat -c %a "$target/var/log/tavrel")" = 700 ] || fail "a reinstall reset /var/log/tavrel's mode"
  in_target -r tavrel
  [ -f "$target/var/log/tavrel/tavrel.trace" ] || fail "a remove took the trace files"
  [ -f "$target/etc/logrotate.d/tavrel" ] || fail "a remove took the conffile"
  in_target -P tavrel tavrel-tools tavrel-ldap-schema
  left=$(cd "$target" && find . -mindepth 1 -not -path './var/lib*' -not -path ./var -not -path ./var/log)
  [ -z "$left" ] || fail "left after purge: $left"
  if dpkg --root="$target" -L tavrel >/dev/null 2>&1; then fail "dpkg -L tavrel after purge"; fi
else
  echo "package: not root, dpkg install and purge not tried" >&2
fi

# Not exec: the trap above must still remove the folder.
bash "$here/road.sh" "$work/root/usr" "$dir/build"

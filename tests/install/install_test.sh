#!/usr/bin/env bash
# install_test.sh BUILD_DIR TEST_DIR: cmake --install of BUILD_DIR into a
# temporary prefix, which is then moved elsewhere (every run path must be
# relative); the installed files must be exactly those of manifest.txt; then
# the host's road of both adapters from the moved prefix (road.sh).
set -euo pipefail
build=$1
here=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-install-XXXXXX")
trap 'rm -rf "$work"' EXIT

if ! cmake --install "$build" --prefix "$work/first" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  exit 1
fi
mv "$work/first" "$work/moved"
root=$work/moved

(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort) >"$work/installed.txt"
if ! diff -u "$here/manifest.txt" "$work/installed.txt" >&2; then
  echo "install: the installed files differ from tests/install/manifest.txt (- expected, + installed)" >&2
  exit 1
fi
# Not exec: the trap above must still remove the folder.
bash "$here/road.sh" "$root" "$build"

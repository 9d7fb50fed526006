#!/usr/bin/env bash
# road.sh ROOT [BUILD_DIR]: the host's road of both adapters from an installed
# tree, ROOT/bin and ROOT/lib/tavrel (a --prefix of cmake --install, or the
# usr/ folder of extracted packages), as scripts/demo runs it: a registry made
# by registry-admin, then adapter-host sessions against libTavrel.so and
# libTavrelLite.so. With BUILD_DIR, also checks that nothing the programs load
# comes from that folder. No LD_LIBRARY_PATH: the run paths must do.
set -euo pipefail
root=$1
build=${2:-}
unset LD_LIBRARY_PATH
bin=$root/bin
lib=$root/lib/tavrel
fail() { echo "road: $*" >&2; exit 1; }

for file in "$bin/adapter-host" "$bin/registry-admin" "$bin/tavrel-password" \
            "$lib/libTavrel.so" "$lib/libTavrelLite.so" "$lib/libvxadminapi.so" \
            "$lib/libvxpthread.so" "$lib/libkelmora.so"; do
  [ -f "$file" ] || fail "missing $file"
  if ! ldd "$file" >"$root/.ldd" 2>&1; then cat "$root/.ldd" >&2; fail "ldd $file failed"; fi
  if grep -q "not found" "$root/.ldd"; then cat "$root/.ldd" >&2; fail "$file: a library is not found"; fi
  if [ -n "$build" ]; then
    build_real=$(cd "$build" && pwd -P)
    if grep -qF "$build_real" "$root/.ldd"; then cat "$root/.ldd" >&2; fail "$file loads from the build tree"; fi
    if readelf -d "$file" | grep -E 'RUNPATH|RPATH' | grep -F "$build_real" >/dev/null; then
      fail "$file keeps a run path into the build tree"
    fi
  fi
done
rm -f "$root/.ldd"
# libTavrel.so must resolve the platform libraries beside itself. (The
# output is read whole: grep -q would stop reading, and under pipefail the
# SIGPIPE of ldd would fail the check at random.)
resolved=$(ldd "$lib/libTavrel.so")
grep -qF "libvxadminapi.so => $lib/libvxadminapi.so" <<<"$resolved" \
  || { printf '%s\n' "$resolved" >&2; fail "libTavrel.so does not find libvxadminapi.so beside itself"; }

for tool in adapter-host registry-admin tavrel-password; do
  line=$("$bin/$tool" --version)
  case $line in
    "$tool "*" (adapter interface 20008)") ;;
    *) fail "$tool --version printed '$line'" ;;
  esac
done

umask 077
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-road-XXXXXX")
trap 'rm -rf "$work"' EXIT
export ZNADMIN_REGISTRY=$work/registry.db
admin_password=$(head -c 18 /dev/urandom | base64)

admin() { "$bin/registry-admin" "$@" >/dev/null || fail "registry-admin $* failed"; }
# host EXPECTED ARGS...: an adapter-host run that must end with EXPECTED.
host() {
  local expected=$1 status=0
  shift
  "$bin/adapter-host" "$@" >"$work/out" 2>&1 || status=$?
  if [ "$status" -ne "$expected" ]; then
    cat "$work/out" >&2
    fail "adapter-host $* ended with $status, expected $expected"
  fi
}

printf '%s\n' "$admin_password" | admin create --domain corp --admin sadmin
printf 'alice-login-pw\n' | admin user add alice
admin group add SiebelRole-Admin
admin member add SiebelRole-Admin alice
printf 'alice-db-pw\n' | admin cred set alice SiebelCred-ServerDataSrc --sso-user ALICE_DB

cat >"$work/tavrel.params" <<PARAMS
adminname=sadmin
adminpassword=$admin_password
domain=corp
contextpoolsize=2
tracefile=$work/tavrel-trace.log
PARAMS
host 0 --adapter "$lib/libTavrel.so" --params "$work/tavrel.params" session alice ServerDataSrc
grep -q "user ALICE_DB" "$work/out" || { cat "$work/out" >&2; fail "libTavrel.so: no stored login for alice"; }
grep -q "roles *Admin" "$work/out" || { cat "$work/out" >&2; fail "libTavrel.so: no role for alice"; }
host 1 --adapter "$lib/libTavrel.so" --params "$work/tavrel.params" login mallory
grep -q "context pool created" "$work/tavrel-trace.log" || fail "libTavrel.so: no trace"

cat >"$work/lite.params" <<PARAMS
serverdatasrcusername=SADMIN_DB
serverdatasrcpassword=lite-db-pw
gatewaydatasrcusername=GW_ADMIN
gatewaydatasrcpassword=lite-gw-pw
administrators=ops
tracefile=$work/lite-trace.log
PARAMS
host 0 --adapter "$lib/libTavrelLite.so" --params "$work/lite.params" session ops ServerDataSrc GatewayDataSrc
grep -q "user GW_ADMIN" "$work/out" || { cat "$work/out" >&2; fail "libTavrelLite.so: no gateway login for ops"; }
host 1 --adapter "$lib/libTavrelLite.so" --params "$work/lite.params" credentials guest GatewayDataSrc
# The short names find the installed adapters.
lib_real=$(cd "$lib" && pwd -P)
host 0 --adapter tavrel version
grep -qF "adapter $lib_real/libTavrel.so" "$work/out" || { cat "$work/out" >&2; fail "-a tavrel: not $lib_real/libTavrel.so"; }
host 0 --adapter lite version
grep -qF "adapter $lib_real/libTavrelLite.so" "$work/out" || { cat "$work/out" >&2; fail "-a lite: not $lib_real/libTavrelLite.so"; }

if printf '%s\n' "$admin_password" -pw | grep -qF -f - "$work"/*-trace.log; then
  fail "a password reached a trace file"
fi
echo "road: both adapters answered from $root"

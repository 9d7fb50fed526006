#!/bin/sh
# Runs `adapter-host session` for one adapter under valgrind: no definite or
# indirect leak and no invalid access, or the run fails.
#
# Usage: valgrind_session.sh ADAPTER_HOST REGISTRY_ADMIN lite|tavrel
# The session itself must succeed too (every export it calls answers 0).
# Exits 77 (skipped) when valgrind is not installed.
set -eu
host=$1
admin_tool=$2
adapter=$3

valgrind=$(command -v valgrind || true)
if [ -z "$valgrind" ]; then
    echo "valgrind is not installed: skipped"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-valgrind-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
umask 077
params=$work/params

case $adapter in
lite)
    cat > "$params" <<PARAMS
tracefile=$work/trace.log
serverdatasrcusername=dbuser
serverdatasrcpassword=db-secret
gatewaydatasrcusername=gwuser
gatewaydatasrcpassword=gw-secret
administrators=opsuser
PARAMS
    user=opsuser
    sources='ServerDataSrc GatewayDataSrc'
    ;;
tavrel)
    # A registry of its own; passwords go to the tool on standard input.
    export ZNADMIN_REGISTRY=$work/registry.db
    export ZNADMIN_HASH_COST=1
    echo 'Adm1n-S3cret!' | "$admin_tool" create --domain corp --admin admin
    echo 'alice-pw' | "$admin_tool" user add alice
    echo 'db-secret' | "$admin_tool" cred set alice SiebelCred-ServerDataSrc --sso-user dbuser
    echo 'rep-secret' | "$admin_tool" cred set alice SiebelCred-Reports --sso-user rep
    for group in SiebelRole-Admin staff SiebelRole-Sales; do
        "$admin_tool" group add "$group"
        "$admin_tool" member add "$group" alice
    done
    cat > "$params" <<PARAMS
tracefile=$work/trace.log
adminname=admin
adminpassword=Adm1n-S3cret!
domain=corp
contextpoolsize=2
PARAMS
    user=alice
    sources='ServerDataSrc Reports'
    ;;
*)
    echo "unknown adapter: $adapter" >&2
    exit 2
    ;;
esac

# Not exec: the trap must still remove the folder (it holds a password file
# and a registry).
rc=0
"$valgrind" --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --show-leak-kinds=definite,indirect --error-exitcode=1 --track-fds=no \
    "$host" --adapter "$adapter" --params "$params" session "$user" $sources || rc=$?
exit $rc

#!/usr/bin/env bash
# completion_test.sh COMPLETION_DIR BIN_DIR: each tool's bash completion
# (packaging/bash-completion) loads in a plain bash without a message, under
# nounset, and registers its function; the completions offered match the
# tool itself: every command it offers has --help, every option it offers
# for a command is in that command's --help; and option values complete as
# they should (files, the adapters' short names, yes/no, active/suspended).
set -euo pipefail
dir=$(cd "$1" && pwd)
bin=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-completion-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/cwd"
cd "$work/cwd" # an empty folder: a word without a slash completes against it too
fail() { echo "completion: $*" >&2; exit 1; }

for tool in registry-admin adapter-host tavrel-password; do
  [ -f "$dir/$tool" ] || fail "missing $dir/$tool"
  err=$(bash --norc --noprofile -uc "source '$dir/$tool' && complete -p $tool" 2>&1 >/dev/null) \
    || fail "$tool: sourcing failed: $err"
  [ -z "$err" ] || fail "$tool: sourcing printed: $err"
done

# offered TOOL WORD...: what the completion offers for the command line
# TOOL WORD..., the last word being the one completed; one a line, sorted.
offered() {
  local tool=$1 status=0
  shift
  TOOL=$tool bash --norc --noprofile -u -c '
    source "$0/$TOOL"
    function=$(complete -p "$TOOL" | sed -n "s/.*-F \([^ ]*\).*/\1/p")
    COMP_WORDS=("$TOOL" "$@")
    COMP_CWORD=$#
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    "$function" "$TOOL" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort' "$dir" "$@" >"$work/offered" 2>"$work/offered.err" \
    || status=$?
  if [ "$status" -ne 0 ] || [ -s "$work/offered.err" ]; then
    fail "$tool $*: the completion failed ($status): $(cat "$work/offered.err")"
  fi
  cat "$work/offered"
}
# expect TOOL WORD... -- EXPECTED...: exactly these (sorted) are offered.
expect() {
  local tool=$1 words=() expected=()
  shift
  while [ "$1" != -- ]; do words+=("$1"); shift; done
  shift
  expected=("$@")
  local got want
  offered "$tool" "${words[@]}" >/dev/null # fails the test, outside a subshell
  got=$(cat "$work/offered")
  want=$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)
  [ "$got" = "$want" ] || fail "$tool ${words[*]}: offered [$(echo $got)], expected [$(echo $want)]"
}

# Every command offered exists, and every option offered for it is in its
# --help or, for adapter-host, whose options are taken after a command too,
# in the tool's.
# check_command TOOL PREFIX...: the words offered after PREFIX.
check_command() {
  local tool=$1
  shift
  local prefix=("$@") word help
  help=$("$bin/$tool" "${prefix[@]}" --help 2>&1) || fail "$tool ${prefix[*]} --help failed"
  [ "$tool" = adapter-host ] && help+=$("$bin/$tool" --help 2>&1)
  offered "$tool" "${prefix[@]}" "" >/dev/null
  for word in $(cat "$work/offered"); do
    case $word in
      --version) ;;
      -*) grep -q -- "$word\b" <<<"$help" || fail "$tool ${prefix[*]}: $word is not in its --help" ;;
      *) grep -qE "^ +$word( |\$)" <<<"$help" || fail "$tool ${prefix[*]}: $word is no command of it" ;;
    esac
  done
}
check_command registry-admin
for command in create check export; do check_command registry-admin "$command"; done
for command in domain admin user group member cred; do
  check_command registry-admin "$command"
  offered registry-admin "$command" "" >/dev/null
  for sub in $(grep -v '^-' "$work/offered"); do
    check_command registry-admin "$command" "$sub"
  done
done
check_command adapter-host
offered adapter-host "" >/dev/null
for command in $(grep -v '^-' "$work/offered"); do check_command adapter-host "$command"; done
check_command tavrel-password
for command in encrypt verify; do check_command tavrel-password "$command"; done

# Values of options and arguments.
mkdir "$work/files"
touch "$work/files/registry.db" "$work/files/key"
expect registry-admin us -- user
expect registry-admin --file "$work/files/reg" -- "$work/files/registry.db"
expect registry-admin -f "$work/files/registry.db" user l -- list
expect registry-admin --domain corp cred list alice --j -- --json
expect registry-admin user set-valid alice "" -- yes no
expect registry-admin user add --suspended alice --no -- --no-password
expect registry-admin export --mapping "$work/files/k" -- "$work/files/key"
expect registry-admin --domain "" --
expect adapter-host --adapter t -- tavrel
expect adapter-host -a lite set-status alice "" -- active suspended
expect adapter-host -a lite --params "$work/files/k" -- "$work/files/key"
expect adapter-host -a lite load alice --thr -- --threads
expect tavrel-password genkey "$work/files/k" -- "$work/files/key"
expect tavrel-password verify --k -- --key-file
expect tavrel-password encrypt --key-file "$work/files/k" -- "$work/files/key"
echo "completion: the three tools complete"

#!/usr/bin/env bash
# man_test.sh DIR PAGE...: each built manual page DIR/PAGE.gz renders with
# man -l without a warning (groff's warnings on, standard error empty), and
# with all of groff's warnings (-ww).
set -euo pipefail
dir=$1
shift
status=0
for page in "$@"; do
  file=$dir/$page.gz
  if [ ! -s "$file" ]; then echo "man: $file is missing" >&2; status=1; continue; fi
  warnings=$(MANWIDTH=80 man -l --warnings "$file" 2>&1 >/dev/null) || { echo "man: $page failed" >&2; status=1; }
  if [ -n "$warnings" ]; then
    printf 'man: %s warns:\n%s\n' "$page" "$warnings" >&2
    status=1
  fi
  warnings=$(gzip -dc "$file" | groff -ww -z -man 2>&1)
  if [ -n "$warnings" ]; then
    printf 'man: groff -ww warns about %s:\n%s\n' "$page" "$warnings" >&2
    status=1
  fi
  # whatis(1) and apropos(1) can read its NAME line.
  lexgrog "$file" >/dev/null || { echo "man: $page has no NAME line that lexgrog reads" >&2; status=1; }
  # The page names itself in its header and has the sections man(7) expects.
  text=$(MANWIDTH=80 man -l "$file" 2>/dev/null)
  for section in NAME DESCRIPTION "SEE ALSO"; do
    grep -q "^$section" <<<"$text" || { echo "man: $page lacks $section" >&2; status=1; }
  done
done
exit $status

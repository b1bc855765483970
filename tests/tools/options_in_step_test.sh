#!/usr/bin/env bash
# Every option that a tool's --help names appears in its man page and its bash completion.
#   options_in_step_test.sh TOOL MANPAGE COMPLETION
set -euo pipefail
tool=$1
man=$2
completion=$3
name=$(basename "$tool")
# The options --help lists: at the start of a line of the option column (also a second one
# after a comma, "--cert FILE, --key FILE"), or in brackets on a command's line. The man
# page writes "-" as "\-".
mapfile -t options < <("$tool" --help |
  grep -oE -- '^ +(-[a-z], )?--[a-z][a-z-]*( [A-Z]+)?(, --[a-z][a-z-]*)?|\[--[a-z][a-z-]*' |
  grep -oE -- '--[a-z-]+' | sort -u)
[ ${#options[@]} -gt 5 ] || { echo "$name: too few options found in --help" >&2; exit 1; }
man_text=$(sed 's/\\-/-/g' "$man")
missing=0
for opt in "${options[@]}"; do
  if ! grep -qE -- "(^|[^a-z-])${opt}([^a-z-]|$)" <<<"$man_text"; then
    echo "$name: $opt is in --help but not in $(basename "$man")" >&2
    missing=1
  fi
  if ! grep -qE -- "(^|[^a-z-])${opt}([^a-z-]|$)" "$completion"; then
    echo "$name: $opt is in --help but not in the bash completion" >&2
    missing=1
  fi
done
# And the other way: the completion offers nothing that --help does not name.
for opt in $(grep -oE -- '(^|[ "])--[a-z][a-z-]*' "$completion" | grep -oE -- '--[a-z-]+' | sort -u); do
  printf '%s\n' "${options[@]}" | grep -qx -- "$opt" || {
    echo "$name: the completion offers $opt, which --help does not name" >&2
    missing=1
  }
done
exit $missing

#!/usr/bin/env bash
# The daemon's defaults are written once, in its code; --help prints them from
# there. This checks that the manual page gives each counted option the same
# default as --help does, and no default --help lacks.
# Usage: daemon_defaults_test.sh DAEMON MAN_PAGE
set -uo pipefail
daemon=$1
page=$2

# "--option value" for each option whose help gives a numeric default.
from_help=$(timeout 10 "$daemon" --help | awk '
  /^  -/ { name = $1 }
  name != "" && !(name in seen) && match($0, /\(default [0-9]+/) {
    print name, substr($0, RSTART + 9, RLENGTH - 9); seen[name] = 1
  }' | sort)
from_page=$(awk '
  /^\.It Fl \\-/ { name = "-" substr($3, 2); next }
  /^\.It / { name = "" }
  name != "" && match($0, /^Default: [0-9]+/) {
    print name, substr($0, 10, RLENGTH - 9); name = ""
  }' "$page" | sort)

if [[ -z $from_help ]]; then
  echo "FAIL: no defaults found in $daemon --help"
  exit 1
fi
if [[ $from_help != "$from_page" ]]; then
  echo "FAIL: the defaults differ (< --help, > $page):"
  diff <(echo "$from_help") <(echo "$from_page")
  exit 1
fi
echo "$(wc -l <<<"$from_help") defaults agree"

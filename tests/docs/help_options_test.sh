#!/usr/bin/env bash
# Checks that each program's help text and its manual page name the same
# options. Only the option names are compared, never the layout: the help
# text is scanned for words that start with a dash, the page (mdoc source)
# for the arguments of its Fl macros, which is how a page marks an option.
# tolvane reaches the service manager before it reads its command line, so
# --manager starts a private one for the programs to find.
# Usage: help_options_test.sh [--manager DAEMON] PROGRAM HELP_WORD PAGE...
set -uo pipefail

# Option names in a help text: "-x" or "--long-name" standing at the start of
# a word or after "[", "(", "|" or ",", so that hyphenated prose ("timed-out")
# and negative numbers ("-1") are not taken for options.
helpOptions() {
  grep -oE '(^|[][[:space:](|,])--?[A-Za-z?][A-Za-z0-9-]*' |
    sed -E 's/^[^-]*//' | sort -u
}

# Option names in an mdoc page: every argument of an Fl macro up to the next
# macro, on request lines only (a text line's "Fl" is a word). Fl prefixes
# each argument with a dash and keeps going after a delimiter such as "|".
# HISTORY is left out: tolvane's says which option it does not have.
pageOptions() {
  awk '
    /^\.Sh / { inHistory = ($2 == "HISTORY") }
    /^\./ && !inHistory {
      sub(/^\./, "")
      inFlag = 0
      for (i = 1; i <= NF; i++) {
        word = $i
        if (word == "Fl") { inFlag = 1; continue }
        if (word ~ /^[A-Z][a-z][a-z]?$/) { inFlag = 0; continue }
        if (!inFlag || word ~ /^[][|,.;:()]$/) continue
        gsub(/\\-/, "-", word)
        gsub(/\\&/, "", word)
        print "-" word
      }
    }' | sort -u
}

work=$(mktemp -d)
stopManager() {
  if [[ -s $work/manager.pid ]]; then kill "$(cat "$work/manager.pid")" 2>/dev/null; fi
  rm -rf "$work"
}
trap stopManager EXIT

if [[ ${1-} == --manager ]]; then
  export QUORVEL_SERVICE_MANAGER=$work/manager.sock
  timeout 10 "$2" --daemon --socket "$QUORVEL_SERVICE_MANAGER" --pid-file "$work/manager.pid" \
    --log-file "$work/manager.log" ||
    { echo "FAIL: the service manager did not start"; exit 1; }
  shift 2
fi
if (($# == 0 || $# % 3 != 0)); then
  echo "usage: $0 [--manager DAEMON] PROGRAM HELP_WORD PAGE..." >&2
  exit 2
fi

failures=0
checked=0
while (($# > 0)); do
  program=$1 helpWord=$2 page=$3
  shift 3
  name=$(basename "$program")
  if ! help=$(timeout 10 "$program" "$helpWord" 2>&1); then
    printf 'FAIL: %s %s did not exit with status 0\n' "$name" "$helpWord"
    failures=$((failures + 1))
    continue
  fi
  fromHelp=$(helpOptions <<<"$help")
  fromPage=$(pageOptions <"$page")
  if [[ -z $fromHelp || -z $fromPage ]]; then
    printf 'FAIL: %s: no options found (help: %s; page: %s)\n' "$name" \
      "${fromHelp//$'\n'/ }" "${fromPage//$'\n'/ }"
    failures=$((failures + 1))
    continue
  fi
  onlyHelp=$(comm -23 <(echo "$fromHelp") <(echo "$fromPage"))
  onlyPage=$(comm -13 <(echo "$fromHelp") <(echo "$fromPage"))
  if [[ -n $onlyHelp || -n $onlyPage ]]; then
    printf 'FAIL: %s: help and %s disagree\n  only in %s %s: %s\n  only in the page: %s\n' \
      "$name" "$(basename "$page")" "$name" "$helpWord" "${onlyHelp//$'\n'/ }" \
      "${onlyPage//$'\n'/ }"
    failures=$((failures + 1))
  fi
  checked=$((checked + 1))
done
((failures == 0)) || exit 1
echo "$checked programs: help and manual page name the same options"

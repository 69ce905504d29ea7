#!/usr/bin/env bash
# Lints the configured manual pages with mandoc at warning level (any message
# fails) and checks that each footer names the project version.
# Usage: man_pages_lint_test.sh VERSION PAGE...
set -uo pipefail
version=$1
shift
command -v mandoc >/dev/null || { echo "mandoc is not installed (scripts/ensure-tools installs it)"; exit 77; }

failures=0
for page; do
  messages=$(mandoc -Tlint -W warning "$page" 2>&1)
  status=$?
  if ((status != 0)) || [[ -n $messages ]]; then
    printf 'FAIL: %s (mandoc exit %d)\n%s\n' "$page" "$status" "$messages"
    failures=$((failures + 1))
  fi
  footer=$(mandoc -Tascii "$page" | tail -n 1)
  if [[ $footer != *"tolvane $version"* ]]; then
    printf 'FAIL: %s: footer without the version %s: %s\n' "$page" "$version" "$footer"
    failures=$((failures + 1))
  fi
done
((failures == 0)) || exit 1
echo "$# pages lint clean"

#!/usr/bin/env bash
# Renders each configured manual page with groff, as man(1) shows it, and
# fails on any groff warning, on double quotes that nest or do not pair up
# (“a (“b”)”, an opening one left open), on a lone straight double quote,
# and on a SEE ALSO section that does not name every other page.
# Usage: man_pages_render_test.sh PAGE...
set -uo pipefail
command -v groff >/dev/null || { echo "groff is not installed"; exit 77; }

failures=0
fail() {
  printf 'FAIL: %s\n' "$*"
  failures=$((failures + 1))
}

# NAME(SECTION) for each page: what every other page's SEE ALSO must name.
references=()
for page; do
  name=${page##*/}
  references+=("${name%.*}(${name##*.})")
done

for page; do
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
  [[ -z $warnings ]] || fail "$page: groff warns:"$'\n'"$warnings"
  # One line per paragraph or table row: a quote's pair is on its own line.
  text=$(groff -man -Tutf8 -rLL=2000n -P-cbou "$page" 2>/dev/null)
  # The curly quotes become single bytes (\001, \002): awk may count bytes.
  quotes=$(sed $'s/“/\001/g; s/”/\002/g' <<<"$text" | awk '{
      depth = 0
      for (i = 1; i <= length($0); i++) {
        c = substr($0, i, 1)
        if (c == "\001" && ++depth > 1) { print NR ": nested: " $0; next }
        if (c == "\002" && --depth < 0) { print NR ": closed, not opened: " $0; next }
      }
      if (depth != 0) { print NR ": left open: " $0; next }
      line = $0
      gsub(/‘"’/, "", line)  # a quote shown as itself
      if (gsub(/"/, "", line) % 2 != 0) print NR ": a lone \": " $0
    }' | sed $'s/\001/“/g; s/\002/”/g')
  [[ -z $quotes ]] || fail "$page: quotes:"$'\n'"$quotes"
  see_also=$(awk '/^SEE ALSO/ { on = 1; next } /^[A-Z]/ { on = 0 } on' <<<"$text" | tr -d ' \n')
  own="${page##*/}"
  for reference in "${references[@]}"; do
    [[ $reference == "${own%.*}(${own##*.})" || $see_also == *"$reference"* ]] ||
      fail "$page: SEE ALSO does not name $reference"
  done
done
((failures == 0)) || exit 1
echo "$# pages render cleanly"

#!/usr/bin/env bash
# Every #include "room/..." between the project's rooms, checked against their
# order: a room may include itself and the rooms below it, never one above.
# Test code (*_test.cc, *_test_*.h, platform/testing, tests/) may also include
# platform/testing, the stand-ins. Prints each edge between two rooms with its
# count, then FAIL lines for the upward ones.
# Usage: include_rooms_test.sh SOURCE_DIR
set -euo pipefail
source_dir="$1"

# Rooms from the bottom up; rooms on one line may not include one another.
rank_of() {
  case "$1" in
    base) echo 0 ;;
    utils) echo 1 ;;
    ipc) echo 2 ;;
    wire) echo 3 ;;
    client) echo 4 ;;
    service) echo 5 ;;
    program_support) echo 6 ;;  # the programs' shared start-up: options, logs, signals
    service_manager | services | monitor) echo 7 ;;
    testing) echo 8 ;;
    tool) echo 9 ;;
    tests | fuzz | examples) echo 10 ;;
    bench) echo 11 ;;  # starts its programs through the tests' process harness
    *) echo "" ;;
  esac
}

# The room a source file lives in, and the room an include names.
room_of_file() {
  case "$1" in
    platform/*) local rest="${1#platform/}"; echo "${rest%%/*}" ;;
    *) echo "${1%%/*}" ;;
  esac
}
room_of_include() {
  case "$1" in
    quorvel/*) local rest="${1#quorvel/}"; echo "${rest%%/*}" ;;
    */*) echo "${1%%/*}" ;;
    *) echo "" ;;
  esac
}
is_test_code() {
  case "$1" in
    *_test.cc | *_test_*.h | platform/testing/* | tests/* | bench/* | fuzz/*) return 0 ;;
    *) return 1 ;;
  esac
}

cd "${source_dir}"
declare -A edges=()
failures=()
while IFS= read -r line; do
  file="${line%%:*}"
  included="${line#*\"}"
  included="${included%%\"*}"
  from="$(room_of_file "${file}")"
  to="$(room_of_include "${included}")"
  [ -n "${to}" ] && [ "${from}" != "${to}" ] || continue
  from_rank="$(rank_of "${from}")" to_rank="$(rank_of "${to}")"
  [ -n "${from_rank}" ] && [ -n "${to_rank}" ] || { failures+=("unknown room: ${file} includes ${included}"); continue; }
  edges["${from} -> ${to}"]=$((${edges["${from} -> ${to}"]:-0} + 1))
  if [ "${to}" = testing ] && is_test_code "${file}"; then continue; fi
  if [ "${to_rank}" -ge "${from_rank}" ]; then
    failures+=("upward: ${file} includes ${included} (${from} -> ${to})")
  fi
done < <(grep -rHE '^#include "[^"]+/[^"]+"' platform tool tests bench fuzz examples \
           --include='*.cc' --include='*.h' | sed 's/:#include /:/')

for edge in "${!edges[@]}"; do echo "${edges[${edge}]} ${edge}"; done | sort -k2
if [ "${#failures[@]}" -gt 0 ]; then
  printf 'FAIL: %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "PASS: no include runs upward"

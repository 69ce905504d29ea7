#!/usr/bin/env bash
# Runs quorvel_dbus_compare as a user would and checks that it leaves nothing
# behind: no process that it started (each inherits a marker in its
# environment) and nothing in its temporary directory, both after a --quick
# run that must succeed and after a full run interrupted with SIGTERM, which
# must stop between measurements with exit status 1.
# Usage: leaves_nothing_test.sh PATH_TO_quorvel_dbus_compare
set -uo pipefail
program=$1
marker="DBUS_COMPARE_TEST_MARK=$$.$RANDOM"
scratch=$(mktemp -d)
trap 'rm -rf "${scratch}"' EXIT

# Pids of the processes whose environment carries the marker.
marked() {
  grep -lsz -- "^${marker}\$" /proc/[0-9]*/environ | cut -d/ -f3
}

# Fails when anything the run started is still there (a bounded wait first:
# processes stopped with SIGKILL take a moment to disappear).
check_leftovers() {
  local what=$1 left=""
  for _ in $(seq 50); do
    left=$(marked)
    [[ -z ${left} ]] && break
    sleep 0.1
  done
  if [[ -n ${left} ]]; then
    echo "FAIL: ${what}: processes left running:"
    for pid in ${left}; do ps -o pid=,args= -p "${pid}"; kill -KILL "${pid}" 2>/dev/null; done
    exit 1
  fi
  if [[ -n $(ls -A "${scratch}/tmp") ]]; then
    echo "FAIL: ${what}: left in its temporary directory:" $(ls -A "${scratch}/tmp")
    exit 1
  fi
}

run() {
  mkdir -p "${scratch}/tmp"
  env "${marker}" TMPDIR="${scratch}/tmp" "${program}" "$@" >"${scratch}/out" 2>&1 &
  pid=$!
}

run --quick
wait "${pid}"
status=$?
((status == 77)) && { cat "${scratch}/out"; exit 77; }
if ((status != 0)); then
  echo "FAIL: --quick exited with ${status}"; cat "${scratch}/out"; exit 1
fi
grep -q '^| 64 KiB byte array echo | MB/s |' "${scratch}/out" ||
  { echo "FAIL: --quick printed no table"; cat "${scratch}/out"; exit 1; }
check_leftovers "--quick"

run --rounds 3
sleep 4
kill -TERM "${pid}"
# The measurement under way ends within its own bound; allow for that.
for _ in $(seq 600); do kill -0 "${pid}" 2>/dev/null || break; sleep 0.1; done
if kill -0 "${pid}" 2>/dev/null; then
  echo "FAIL: still running 60 s after SIGTERM"; kill -KILL "${pid}"; exit 1
fi
wait "${pid}"
status=$?
((status == 1)) || { echo "FAIL: interrupted run exited with ${status}"; cat "${scratch}/out"; exit 1; }
check_leftovers "interrupted run"
echo "nothing left behind"

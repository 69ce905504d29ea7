#!/usr/bin/env bash
# quorvel-service-manager --daemon on a machine without a system logger: the
# caller is told in one line and the log goes to the fallback file, or, when
# that cannot be had either, the start is refused with the reason. Runs in a
# private mount namespace (root only) where /dev/log is hidden and /var/log is
# an empty tmpfs, so the machine's own log and logger are left alone.
# Usage: daemon_log_fallback_test.sh DAEMON
set -euo pipefail
daemon=$1
if [[ $(id -u) -ne 0 ]] || ! unshare --mount true 2>/dev/null; then
  echo "needs root and unshare --mount"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export daemon work
timeout 30 unshare --mount --propagation private bash -euo pipefail -c '
  # Stops the daemon and waits (5 s at most) until it has let go of its log.
  stop() {
    [[ -s $work/m.pid ]] || return 0
    local pid
    pid=$(cat "$work/m.pid")
    kill "$pid" 2>/dev/null || return 0
    for _ in $(seq 50); do
      grep -qs "^State:.*[^Z] " "/proc/$pid/status" || return 0
      sleep 0.1
    done
  }
  trap stop EXIT
  fail() { echo "FAIL: $*"; exit 1; }
  mount -t tmpfs tmpfs /var/log
  if [[ -e /dev/log ]]; then mount --bind /dev/null /dev/log; fi
  log=/var/log/quorvel/service-manager.log

  timeout 10 "$daemon" --daemon --socket "$work/m.sock" --pid-file "$work/m.pid" 2>"$work/err" ||
    fail "exit status $?: $(cat "$work/err")"
  [[ $(cat "$work/err") == "quorvel-service-manager: warning: no system log at /dev/log; logging to $log" ]] ||
    fail "standard error: $(cat "$work/err")"
  grep -q "quorvel-service-manager: info: listening on $work/m.sock" "$log" || fail "log: $(cat "$log")"
  stop

  mount -o remount,ro /var/log
  rm -f "$work/m.pid"
  status=0
  timeout 10 "$daemon" --daemon --socket "$work/n.sock" 2>"$work/err" || status=$?
  [[ $status == 1 && $(cat "$work/err") == "quorvel-service-manager: error: no system log at /dev/log, and cannot open the log file $log: Read-only file system; name one with --log-file" ]] ||
    fail "refusal: exit status $status: $(cat "$work/err")"
  [[ ! -e $work/n.sock ]] || fail "a refused start left its socket"
'
echo "PASS: without a system log, the daemon logs to the fallback file or says why it cannot"

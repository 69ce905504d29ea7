# shellcheck shell=bash
# Sourced by the install tests: a temporary work directory and every process
# started through this file are removed and stopped on every way out; each
# step is bounded; a failing step prints its log and what was expected.

work_dir="$(mktemp -d)"
started_pids=()

# stop_process PID: SIGTERM, then SIGKILL if it is still there after 5 s.
stop_process() {
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
}
stop_started_processes() {
  local pid
  for pid in "${started_pids[@]}"; do stop_process "${pid}"; done
  started_pids=()
}
cleanup() {
  stop_started_processes
  rm -rf "${work_dir}"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# fail MESSAGE: the message, then what the started programs said, if anything.
fail() {
  echo "FAIL: $*" >&2
  local log
  for log in "${work_dir}"/*.out; do
    [ -s "${log}" ] && { echo "--- ${log##*/}" >&2; tail -n 20 "${log}" >&2; }
  done
  exit 1
}

# quietly LOG COMMAND...: runs COMMAND with its output in LOG, shown only when it fails.
quietly() {
  local log="$1"
  shift
  "$@" >"${log}" 2>&1 || { tail -n 40 "${log}" >&2; fail "$*"; }
}

expect_equal() {  # WHAT EXPECTED ACTUAL
  [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}

# start_manager PROGRAM: a private service manager in the background, its
# socket in QUORVEL_SERVICE_MANAGER for every program started afterwards.
start_manager() {
  export QUORVEL_SERVICE_MANAGER="${work_dir}/manager.sock"
  # Its output goes to a file: a daemon may keep the caller's streams open.
  timeout 10 "$1" --socket "${QUORVEL_SERVICE_MANAGER}" --daemon \
    --pid-file "${work_dir}/manager.pid" --log-file "${work_dir}/manager.log" \
    >"${work_dir}/manager.out" 2>&1 || fail "$1 --daemon"
  started_pids+=("$(cat "${work_dir}/manager.pid")")
}

# wait_for_check TOOL NAME ANSWER: polls `TOOL check NAME` until it answers
# "Service NAME: ANSWER", for at most 10 s.
wait_for_check() {
  local expected="Service $2: $3"
  for _ in $(seq 100); do
    [ "$(timeout 5 "$1" check "$2")" = "${expected}" ] && return 0
    sleep 0.1
  done
  fail "no \"${expected}\" within 10 s"
}

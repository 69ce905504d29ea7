#!/usr/bin/env bash
# Drives the bash completion of tolvane in a real bash against a private
# service manager and checks the candidates it offers at each position.
# Usage: completion_test.sh TOOL MANAGER TEST_SERVICE COMPLETION_FILE
set -euo pipefail
tool=$1 manager=$2 test_service=$3 completion=$4

work=$(mktemp -d)
cleanup() {
  # The service first: it would otherwise wait for the manager to come back.
  local pid_file
  for pid_file in "$work/service.pid" "$work/manager.pid"; do
    [[ -s $pid_file ]] && kill "$(<"$pid_file")" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Both return once ready: the socket accepts connections, every name is registered.
timeout 10 "$manager" --daemon --socket "$work/sm.sock" --pid-file "$work/manager.pid" \
  --log-file "$work/manager.log" >"$work/manager.out" 2>&1
timeout 10 "$test_service" --daemon --socket "$work/sm.sock" --pid-file "$work/service.pid" \
  --log /dev/null alpha alpine beta 'with space' 'x: [y]' >"$work/service.log" 2>&1

# Prints, one per line and sorted, what the completion offers with the cursor
# at the end of LINE, in a fresh non-interactive bash as a user's shell has it.
candidates() {
  timeout 20 bash -c '
    [[ -f /usr/share/bash-completion/bash_completion ]] &&
      source /usr/share/bash-completion/bash_completion
    source "$1"
    # A loaded machine must not cut the listing short.
    _tolvane_list_seconds=15
    COMP_LINE=$2 COMP_POINT=${#2}
    read -ra COMP_WORDS <<<"$2"
    [[ $2 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _tolvane tolvane "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    ((${#COMPREPLY[@]} == 0)) || printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort
  ' completion "$completion" "$1"
}

failures=0
expect() {
  local socket=$1 line=$2 wanted=$3 got
  got=$(QUORVEL_SERVICE_MANAGER=$socket candidates "$line")
  if [[ $got != "$wanted" ]]; then
    printf 'FAIL: completing [%s]\n  wanted: %q\n  got:    %q\n' "$line" "$wanted" "$got"
    failures=$((failures + 1))
  fi
}

sock=$work/sm.sock
expect "$sock" "$tool " $'-h\ncall\ncheck\nlist'
expect "$sock" "$tool ch" 'check'
expect "$sock" "$tool check al" $'alpha\nalpine'
expect "$sock" "$tool call w" 'with\ space'
expect "$sock" "$tool call x" 'x:\ \[y\]'
# Readline replaces only what follows the last ':', so that is all offered.
expect "$sock" "$tool call x:" '\ \[y\]'
expect "$sock" "$tool call 'with" "with space"
expect "$sock" "$tool call alpha " ''
expect "$sock" "$tool call alpha 7 " $'i32\nintent\nnull\ns16'
expect "$sock" "$tool call alpha 7 i32 " ''
expect "$sock" "$tool call alpha 7 i32 5 n" 'null'
expect "$sock" "$tool call alpha 7 intent act" 'action='
expect "$sock" "$tool call alpha 7 intent action=x " \
  $'action=\ncategories=\ncomponent=\ndata=\nlaunchFlags=\ntype='
expect "$sock" "$tool list " ''
# No manager: nothing offered, nothing printed.
expect "$work/absent.sock" "$tool check " ''

((failures == 0)) || exit 1
echo "all completion candidates as expected"

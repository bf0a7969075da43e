#!/usr/bin/env bash
# A quit signal that arrives while the game is still starting up ends it at
# once with 128 + the signal's number, the status it has when the signal
# comes later, and says nothing. To land the signal in the start-up every
# time, a window manager that takes over the test's own Xvfb and never maps a
# window (silent_wm) holds the game's window back: the game's start-up waits
# for it to be mapped until the signal comes. With no signal, the game ends
# itself 10 s into that wait with status 1 and one line, leaving nothing
# behind; with no window manager at all its window is shown and it runs on
# past that limit.
# Usage: startup_signal_test.sh path/to/roruvir path/to/silent_wm (run in a
# folder of its own). STARTUP_TEST_CASES="signals" runs only those groups of
# cases, of: signals, unshown, shown.
set -uo pipefail

game=$(realpath "${1:?usage: $0 path/to/roruvir path/to/silent_wm}")
silent_wm=$(realpath "${2:?usage: $0 path/to/roruvir path/to/silent_wm}")
for tool in Xvfb xdotool xwininfo ipcs perl; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done
root=$PWD
groups="signals unshown shown"
for group in ${STARTUP_TEST_CASES:-}; do
  [[ " $groups " == *" $group "* ]] || { echo "FAIL: STARTUP_TEST_CASES names no group '$group' (of: $groups)" >&2; exit 1; }
done
wanted() { [[ -z ${STARTUP_TEST_CASES:-} || " $STARTUP_TEST_CASES " == *" $1 "* ]]; }
source "$(dirname "$(realpath "$0")")/../../scripts/xvfb.sh"
private_x_self "$0" "$@"   # its X servers where no other program sees them
source "$(dirname "$(realpath "$0")")/lib.sh"
name=$(basename "$game")   # the window's title
limit=10                   # seconds the game waits for its window to be shown

pid= xvfb_pid= wm_pid= case_name="set-up"
# The game, the window manager and the Xvfb, whichever still run, ended so
# that the server removes its lock and socket (see stop_processes).
cleanup() {
  stop_processes "$pid" "$wm_pid" "$xvfb_pid"
  wait 2>/dev/null
}
trap cleanup EXIT
trap 'exit 129' HUP; trap 'exit 130' INT; trap 'exit 143' TERM   # clean up then too
fail() { echo "FAIL [$case_name]: $*" >&2; [[ -s $root/stderr ]] && sed 's/^/  game: /' "$root/stderr" >&2; exit 1; }

start_xvfb 350 399 || fail "could not start an Xvfb"
"$silent_wm" >"$root/wm.log" 2>&1 &
wm_pid=$!
poll 10 grep -q managing "$root/wm.log" || fail "silent_wm did not take the screen: $(<"$root/wm.log")"

# launch: the game in an empty folder of its own, under the waiter of lib.sh.
launch() {
  rm -rf "$root/run" && mkdir -p "$root/run" && cd "$root/run" || fail "cannot enter $root/run"
  watched "$root/state" "$game" 2>"$root/stderr" || fail "the game did not start"
  pid=$(<"$root/state/pid")
}

# The game's window in the given map state, the game still running.
window_is() {
  [[ ! -s $root/state/end ]] || fail "the game ended: $(<"$root/state/end")"
  local w
  for w in $(xdotool search --name "^${name}\$" 2>/dev/null); do
    xwininfo -id "$w" | grep -q "Map State: $1" && return 0
  done
  return 1
}
# Made but not mapped: the game waits in its start-up.
waiting() {
  window_is IsUnMapped || return 1
  ! window_is IsViewable || fail "the window was mapped: the game is past its start-up"
}

# expect_end SECONDS WANTED SAID: the game ends within SECONDS as WANTED
# ("exit 1", say), having said SAID (nothing if empty), and leaves no file
# in its folder and no shared memory segment that it made.
expect_end() {
  poll "$1" test -s "$root/state/end" || fail "the game did not end within $1 s"
  local how files segments
  how=$(<"$root/state/end")
  [[ "$how" == "$2" ]] || fail "the game ended with '$how', not '$2'"
  [[ "$(<"$root/stderr")" == "$3" ]] || fail "the game did not say ${3:+only }'$3'"
  files=$(ls -A "$root/run")
  [[ -z "$files" ]] || fail "the game left files behind: $files"
  segments=$(ipcs -m -p | awk -v pid="$pid" '$3 == pid { print $1 }')
  [[ -z "$segments" ]] || fail "the game left its shared memory segments $segments behind"
  pid=
  cd "$root" || exit 1
}

if wanted signals; then
  for signal in INT TERM HUP QUIT; do
    case_name="SIG$signal during start-up"
    launch
    poll 10 waiting || fail "no window named '$name' within 10 s"
    kill -s "$signal" "$pid"
    expect_end 10 "exit $(( 128 + $(kill -l "$signal") ))" ""
    echo "ok [$case_name]"
  done
fi

# The end is awaited generously, for a machine with every core busy, but
# must not come before the limit.
if wanted unshown; then
  case_name="window never shown"
  started=$(date +%s%N)
  launch
  poll 10 waiting || fail "no window named '$name' within 10 s"
  expect_end $(( limit + 30 )) "exit 1" "$name: the window manager did not show the window within $limit s; ending"
  elapsed=$(( ($(date +%s%N) - started) / 1000000 ))
  (( elapsed >= limit * 1000 )) || fail "the game ended after $elapsed ms, before its limit of $limit s"
  echo "ok [$case_name]: after $elapsed ms"
fi

if wanted shown; then
  case_name="shown with no window manager, then past the limit"
  stop_processes "$wm_pid"
  wm_pid=
  launch
  poll 30 window_is IsViewable || fail "the window was not shown within 30 s"
  sleep $(( limit + 3 ))
  window_is IsViewable || fail "the window is no longer shown"
  kill -s TERM "$pid"
  expect_end 10 "exit 143" ""
  echo "ok [$case_name]"
fi
echo "PASS"

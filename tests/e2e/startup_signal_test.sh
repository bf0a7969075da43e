#!/usr/bin/env bash
# A quit signal that arrives while the game is still starting up ends it at
# once with 128 + the signal's number, the status it has when the signal
# comes later. To land the signal in the start-up every time, a window
# manager that takes over the test's own Xvfb and never maps a window
# (silent_wm) holds the game's window back: the game's start-up waits for it
# to be mapped until the signal comes.
# Usage: startup_signal_test.sh path/to/roruvir path/to/silent_wm (run in a
# folder of its own).
set -uo pipefail

game=$(realpath "${1:?usage: $0 path/to/roruvir path/to/silent_wm}")
silent_wm=$(realpath "${2:?usage: $0 path/to/roruvir path/to/silent_wm}")
for tool in Xvfb xdotool xwininfo perl; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done
root=$PWD
source "$(dirname "$(realpath "$0")")/../../scripts/xvfb.sh"
private_x_self "$0" "$@"   # its X servers where no other program sees them
source "$(dirname "$(realpath "$0")")/lib.sh"
name=$(basename "$game")   # the window's title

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

# The game's window, made but not mapped: the game waits in its start-up.
waiting() {
  [[ ! -s $root/state/end ]] || fail "the game ended before its window was made: $(<"$root/state/end")"
  local w
  w=$(xdotool search --name "^${name}\$" 2>/dev/null | head -1)
  [[ -n "$w" ]] || return 1
  xwininfo -id "$w" | grep -q 'Map State: IsUnMapped' || fail "the window was mapped: the game is past its start-up"
}

for signal in INT TERM HUP QUIT; do
  case_name="SIG$signal during start-up"
  number=$(kill -l "$signal")
  mkdir -p "$root/run" && cd "$root/run" || fail "cannot enter $root/run"
  watched "$root/state" "$game" 2>"$root/stderr" || fail "the game did not start"
  pid=$(<"$root/state/pid")
  poll 10 waiting || fail "no window named '$name' within 10 s"
  kill -s "$signal" "$pid"
  poll 10 test -s "$root/state/end" || fail "the game did not end within 10 s of the signal"
  pid=
  how=$(<"$root/state/end")
  [[ "$how" == "exit $(( 128 + number ))" ]] || fail "the game ended with '$how', not 'exit $(( 128 + number ))'"
  echo "ok [$case_name]: $how"
  cd "$root" || exit 1
done
echo "PASS"

#!/usr/bin/env bash
# What a window manager learns of the game's window, and its pings answered,
# on an Xvfb of its own. When the window first asks to be shown, it already
# names the game's process and this machine and holds the icon at 16 to 256
# px, each property of the type and format a desktop asks for, beside its
# class, name and fixed size (wm_probe first-map stands in for the window
# manager there). Once the game runs, the window lists the ping beside the
# close request, and pings are answered, each once, on the title screen, in
# a round and throughout the moment a round ends; a stopped game answers
# none, and answers again once it goes on.
# Usage: wm_test.sh path/to/roruvir path/to/wm_probe (run in a folder of its
# own; wm_probe is the client of tests/e2e/wm_probe.cpp).
set -uo pipefail

game=$(realpath "${1:?usage: $0 path/to/roruvir path/to/wm_probe}")
probe=$(realpath "${2:?usage: $0 path/to/roruvir path/to/wm_probe}")
for tool in Xvfb xdotool xwininfo import convert perl; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done
root=$PWD
source "$(dirname "$(realpath "$0")")/../../scripts/xvfb.sh"
private_x_self "$0" "$@"   # its X servers where no other program sees them
source "$(dirname "$(realpath "$0")")/lib.sh"
name=$(basename "$game")   # the window's title: the game sets none of its own
CREAM=$(rgb 59 58 47)     # the background, once the game has drawn its first frame
RED=$(rgb 47 12 12)       # the falling piece

pid= xvfb_pid= wm_pid= stream_pid= window= case_name="set-up"
# A game left stopped by a failed case is let go on, so that it can end.
cleanup() {
  [[ -n "$pid" ]] && kill -CONT "$pid" 2>/dev/null
  stop_processes "$pid" "$stream_pid" "$wm_pid" "$xvfb_pid"
  wait 2>/dev/null
}
trap cleanup EXIT
trap 'exit 129' HUP; trap 'exit 130' INT; trap 'exit 143' TERM   # clean up then too
fail() { echo "FAIL [$case_name]: $*" >&2; [[ -s $root/stderr ]] && sed 's/^/  game: /' "$root/stderr" >&2; exit 1; }
ended() { [[ -s $root/state/end ]]; }
shown() {
  (( $(import -window "$window" png:- 2>/dev/null |
       convert - -fill white -opaque "$1" -fill black +opaque white -format '%[fx:int(mean*w*h+0.5)]' info:) > 0 ))
}
# With no window manager the keyboard goes to the window given the focus.
to_front() {
  xdotool mousemove --window "$window" 100 100 >/dev/null 2>&1
  timeout 5 xdotool windowfocus --sync "$window" >/dev/null 2>&1
}
# pinged N: N pings one after another, each answered once.
pinged() {
  local n out
  for (( n = 1; n <= $1; n++ )); do
    out=$("$probe" ping "$window") || fail "ping $n of $1: $out"
  done
  echo "ok [$case_name]: $1 pings answered, the last $out"
}

start_xvfb 400 449 || fail "could not start an Xvfb"

# --- Before the window is first shown -----------------------------------------
case_name="the window before it is first shown"
echo "== $case_name"
"$probe" first-map >"$root/first-map" 2>&1 &
wm_pid=$!
poll 10 grep -q managing "$root/first-map" || fail "wm_probe did not take the screen: $(<"$root/first-map")"
mkdir -p "$root/run" && cd "$root/run" || fail "cannot enter $root/run"
watched "$root/state" "$game" 2>"$root/stderr" || fail "the game did not start"
pid=$(<"$root/state/pid")
probe_done() { ! kill -0 "$wm_pid" 2>/dev/null; }
poll 30 probe_done || fail "the game's window did not ask to be shown within 30 s"
wait "$wm_pid" || fail "wm_probe failed: $(<"$root/first-map")"
wm_pid=
said() { awk -v key="$1" '$1 == key { $1 = ""; sub(/^ /, ""); print; exit }' "$root/first-map"; }
window=$(said window)
mistyped=$(grep '^mistyped ' "$root/first-map")
[[ -z $mistyped ]] || fail "properties not of the type and format a desktop asks for: ${mistyped//$'\n'/; }"
[[ $(said pid) == "$pid" ]] || fail "_NET_WM_PID is '$(said pid)', not the game's process $pid"
[[ $(said machine) == "$(uname -n)" ]] || fail "WM_CLIENT_MACHINE is '$(said machine)', not this machine, $(uname -n)"
[[ $(said class) == "roruvir Roruvir" ]] || fail "the window's class is '$(said class)'"
[[ $(said name) == "$name" ]] || fail "the window's title is '$(said name)', not the program's name"
[[ -z $(said netname) || $(said netname) == "$name" ]] || fail "_NET_WM_NAME is '$(said netname)', a title of the game's own"
[[ $(said size) == "640 400 640 400" ]] || fail "the window's size hints are '$(said size)', not 640 x 400 fixed"
# Each picture is the icon: square, a cream card filling most of it, its
# rounded corners all but transparent.
sizes=
while read -r _ width height corner cream; do
  [[ $width == "$height" ]] || fail "an icon of $width x $height ($corner)"
  corner=${corner#corner=} cream=${cream#cream=}
  (( corner < 128 && cream >= 20 )) ||
    fail "the $width px icon is not the game's: corner alpha $corner, cream $cream %"
  sizes+=" $width"
done < <(grep '^icon ' "$root/first-map")
[[ $(tr ' ' '\n' <<<"$sizes" | sort -n | xargs) == "16 24 32 48 64 128 256" ]] ||
  fail "_NET_WM_ICON holds the sizes$sizes, not 16 24 32 48 64 128 256"
echo "ok [$case_name]: pid, machine, class, name, size and icons at$sizes px"

# --- The ping listed ------------------------------------------------------------
case_name="the ping listed"
echo "== $case_name"
viewable() { ! ended || fail "the game ended: $(<"$root/state/end")"; xwininfo -id "$window" 2>/dev/null | grep -q IsViewable; }
poll 30 viewable || fail "the window was not shown within 30 s"
listed() {
  local protocols
  protocols=$("$probe" describe "$window" | grep '^protocols ')
  [[ " $protocols " == *" WM_DELETE_WINDOW "* && " $protocols " == *" _NET_WM_PING "* ]]
}
poll 30 listed || fail "WM_PROTOCOLS is '$("$probe" describe "$window" | grep '^protocols ')', not the close request and the ping"
echo "ok [$case_name]"

# --- Pings answered ---------------------------------------------------------------
case_name="pings on the title screen"
echo "== $case_name"
poll 30 shown "$CREAM" || fail "the title screen was not drawn"
pinged 5

case_name="pings in a round"
echo "== $case_name"
to_front
xdotool keydown Return
poll 30 shown "$RED"; started=$?
xdotool keyup Return
(( started == 0 )) || fail "Enter did not start a round"
pinged 5

# Pings one after another from before the last pieces come to rest until
# after the title is back: with Down held they pile up to the top rows.
case_name="pings as the round ends"
echo "== $case_name"
rm -f "$root/stop"
"$probe" pings "$window" "$root/stop" >"$root/stream" 2>&1 &
stream_pid=$!
to_front
xdotool keydown Down
title_shown() { ! shown "$RED"; }
poll 60 title_shown; over=$?
xdotool keyup Down
(( over == 0 )) || fail "the round did not end within 60 s with Down held"
sleep 0.5
touch "$root/stop"
wait "$stream_pid"; streamed=$?
stream_pid=
(( streamed == 0 )) || fail "$(<"$root/stream")"
echo "ok [$case_name]: $(<"$root/stream")"

# --- Stopped ------------------------------------------------------------------------
case_name="pings to a stopped game"
echo "== $case_name"
kill -STOP "$pid"
stopped() { [[ $(ps -o stat= -p "$pid") == T* ]]; }
poll 10 stopped || fail "the game did not stop"
out=$("$probe" ping "$window" --none 1) || fail "a stopped game answered a ping: $out"
echo "ok [$case_name]: $out"
kill -CONT "$pid"
case_name="pings once the game goes on"
pinged 3

# --- The end ----------------------------------------------------------------------
case_name="Esc on the title screen"
to_front
xdotool key Escape
poll 10 ended || fail "Esc on the title screen did not end the game within 10 s"
[[ $(<"$root/state/end") == "exit 0" ]] || fail "the game ended with '$(<"$root/state/end")', not 'exit 0'"
pid=
grep -q . "$root/stderr" && fail "the game wrote to its error stream"
echo "PASS"

#!/usr/bin/env bash
# The real game as a desktop program, under a real window manager (openbox on
# an Xvfb of its own): the close button and Alt+F4 end it with status 0, a
# quit signal (INT, TERM, HUP, QUIT) at any moment ends it in order with 128 +
# the signal's number and never hangs, one that was ignored when the game
# started stays ignored, the desktop sees the window's class, an X server that
# dies under the game (each on a server of its own, with no window manager)
# ends it at once with status 1 and one plain line, and without a display the
# player is told why.
# Usage: desktop_test.sh path/to/roruvir [tries [losses]]
# (run in a folder of its own; tries is the number of kills per signal and
# place, 8 by default; losses the number of X servers killed per place, 20 by
# default).
set -uo pipefail

game=$(realpath "${1:?usage: $0 path/to/roruvir [tries [losses]]}")
tries=${2:-8}
losses=${3:-20}
for tool in Xvfb openbox wmctrl xdotool xprop xwininfo import convert perl; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done
root=$PWD
source "$(dirname "$(realpath "$0")")/../../scripts/xvfb.sh"
source "$(dirname "$(realpath "$0")")/lib.sh"
name=$(basename "$game")   # the window's title: the game sets none of its own
CREAM=$(rgb 59 58 47)     # the background, once the game has drawn its first frame
RED=$(rgb 47 12 12)       # the falling piece

pid= window= xvfb_pid= wm_pid= lost_xvfb= case_name=
managed=yes   # a window manager runs on $DISPLAY
cleanup() {
  [[ -n "$pid" ]] && kill -9 "$pid" 2>/dev/null
  [[ -n "$wm_pid" ]] && kill "$wm_pid" 2>/dev/null
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null
  [[ -n "$lost_xvfb" ]] && kill "$lost_xvfb" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT
# A SIGQUIT at start-up ends the game with a core dump; none is left in the
# game's folder.
ulimit -c 0
fail() { echo "FAIL [$case_name]: $*" >&2; [[ -s $root/run/stderr ]] && sed 's/^/  game: /' "$root/run/stderr" >&2; exit 1; }


# --- The display, the window manager -----------------------------------------
start_xvfb 251 299 || { echo "FAIL: could not start an Xvfb" >&2; exit 1; }
# openbox keeps its state under HOME: a folder of the test's own.
mkdir -p "$root/home"
HOME=$root/home XDG_CONFIG_HOME=$root/home/.config XDG_CACHE_HOME=$root/home/.cache \
  openbox --sm-disable >"$root/openbox.log" 2>&1 &
wm_pid=$!
case_name="window manager"
poll 10 wmctrl -m >/dev/null 2>&1 || fail "openbox did not come up"
# openbox names itself before it manages windows, and a window mapped in
# between is never shown (the game then waits in its start-up for ever): a
# window of another program shown is the sign that it is ready.
probe_shown() {
  local w
  for w in $(xdotool search --name '^desktop-test-probe$' 2>/dev/null); do
    xwininfo -id "$w" 2>/dev/null | grep -q IsViewable && return 0
  done
  return 1
}
ready=
for attempt in 1 2 3 4 5; do
  xmessage -name desktop-test-probe -title desktop-test-probe ready 2>/dev/null & probe=$!
  poll 2 probe_shown && ready=yes
  kill "$probe" 2>/dev/null; wait "$probe" 2>/dev/null
  [[ -n "$ready" ]] && break
done
[[ -n "$ready" ]] || fail "openbox shows no window"

# --- Starting the game, and how it ended --------------------------------------
# launch [IGNORED]: the game in a folder of its own under the waiter of
# lib.sh (watched), started with the signal IGNORED ignored.
launch() {
  rm -rf "$root/run" && mkdir -p "$root/run"
  cd "$root/run" || fail "cannot enter $root/run"
  WATCHED_IGNORE=${1:-} watched "$root/state" "$game" 2>"$root/run/stderr" || fail "the game did not start"
  pid=$(<"$root/state/pid")
}
ended() { [[ -s $root/state/end ]]; }
viewable() {
  ! ended || fail "the game ended before its window appeared: $(<"$root/state/end")"
  local w
  for w in $(xdotool search --name "^${name}\$" 2>/dev/null); do   # the one that is mapped
    xwininfo -id "$w" 2>/dev/null | grep -q IsViewable && { window=$w; return 0; }
  done
  return 1
}
shown() {
  (( $(import -window "$window" png:- 2>/dev/null |
       convert - -fill white -opaque "$1" -fill black +opaque white -format '%[fx:int(mean*w*h+0.5)]' info:) > 0 ))
}
# With no window manager the keyboard goes to the window given the focus, or
# to the one under the pointer once focus follows it again: both are the game's.
to_front() {
  if [[ -n "$managed" ]]; then
    xdotool windowactivate --sync "$window" >/dev/null 2>&1
  else
    xdotool mousemove --window "$window" 100 100 >/dev/null 2>&1
    timeout 5 xdotool windowfocus --sync "$window" >/dev/null 2>&1
  fi
}

# go_to PLACE [IGNORED]: startup (just started), title (the title screen),
# round (a round in play), keys (a round with Right, Down and Enter held) or
# dump (a round with P held, so that a dump is written in every frame); the
# game starts with the signal IGNORED ignored (see launch).
go_to() {
  launch "${2:-}"
  [[ $1 == startup ]] && return
  poll 10 viewable || fail "no window named '$name' was mapped within 10 s:$(for w in $(xdotool search --name "^${name}\$" 2>/dev/null); do
      echo; xwininfo -id "$w" | grep -E 'Window id|Map State'; done)"
  case $1 in
    title) ;;
    round | keys | dump)
      # The window is mapped before the game reads keys; its first frame
      # comes after.
      poll 30 shown "$CREAM" || fail "the title screen was not drawn"
      to_front
      # Held until the round is on screen: a short press can come and go
      # between two looks of a game slowed by load, and the title waits on
      # the key being down. A held Enter turns the first piece once, no more.
      xdotool keydown Return
      poll 30 shown "$RED"; local started=$?
      xdotool keyup Return
      (( started == 0 )) || fail "Enter did not start a round"
      [[ $1 == keys ]] && { to_front; xdotool keydown Right keydown Down keydown Return; }
      if [[ $1 == dump ]]; then
        to_front; xdotool keydown p
        poll 30 test -e scrdump.pcx || fail "P held wrote no dump"
      fi ;;
  esac
}

# Whatever the game was doing, it left no half-written file behind.
no_files_left() {
  local files
  files=$(cd "$root/run" && ls -A | grep -v -x -e stderr -e scrdump.pcx)
  [[ -z "$files" ]] || fail "the game left files behind: $files"
}

# expect_end WANTED...: the game ends within a second in one of the WANTED
# ways ("exit 0", "killed by signal 15", ...).
expect_end() {
  if ! poll 1 ended; then
    xdotool keyup p 2>/dev/null
    fail "the game did not end within a second (still running: $(ps -o stat= -p "$pid"))"
  fi
  xdotool keyup p 2>/dev/null
  local how
  how=$(<"$root/state/end")
  pid=
  local wanted
  for wanted in "$@"; do [[ "$how" == "$wanted" ]] && break; done
  [[ "$how" == "$wanted" ]] || fail "the game ended with '$how', not '$*'"
  no_files_left
  grep -q . "$root/run/stderr" && fail "the game wrote to its error stream"
  return 0
}

# --- Close requests ------------------------------------------------------------
close_button() { wmctrl -i -c "$window"; }
alt_f4() { to_front; xdotool key alt+F4; }
while read -r how place; do
  case_name="$how on the $place"
  echo "== $case_name"
  go_to "$place"
  "$how"
  expect_end "exit 0"
done <<'EOF'
close_button title
close_button round
alt_f4 title
alt_f4 round
EOF

# --- The window's identity -----------------------------------------------------
case_name="identity"
echo "== $case_name"
go_to title
[[ $(xprop -id "$window" WM_CLASS) == 'WM_CLASS(STRING) = "roruvir", "Roruvir"' ]] ||
  fail "the window's class is $(xprop -id "$window" WM_CLASS)"
[[ $(xprop -id "$window" WM_NAME) == "WM_NAME(STRING) = \"$name\"" ]] ||
  fail "the window's title is $(xprop -id "$window" WM_NAME), not the program's name"
close_button
expect_end "exit 0"

# --- Signals at random moments -------------------------------------------------
for signal in TERM INT HUP QUIT; do
  number=$(kill -l "$signal")
  for place in startup title round dump; do
    case_name="SIG$signal on the $place"
    echo "== $case_name, $tries times"
    for (( n = 0; n < tries; n++ )); do
      go_to "$place"
      sleep "0.$(printf '%03d' $(( RANDOM % 400 )))"
      kill -s "$signal" "$pid"
      if [[ $place == startup ]]; then
        # Before the game's own code runs, the signal's default ends it.
        expect_end "exit $(( 128 + number ))" "killed by signal $number"
      else
        expect_end "exit $(( 128 + number ))"
      fi
    done
  done
done

# --- Signals ignored at start --------------------------------------------------
# A quit signal ignored when the game started (nohup, a background job) leaves
# it running; another quit signal then still ends it in order.
while read -r ignored place; do
  case_name="SIG$ignored, ignored at start, on the $place"
  echo "== $case_name"
  go_to "$place" "$ignored"
  kill -s "$ignored" "$pid"
  sleep 0.5
  ended && fail "SIG$ignored ended the game: $(<"$root/state/end")"
  viewable || fail "the window went away after SIG$ignored"
  other=TERM
  [[ $ignored == TERM ]] && other=INT
  kill -s "$other" "$pid"
  expect_end "exit $(( 128 + $(kill -l "$other") ))"
done <<'EOF'
INT title
INT round
TERM title
TERM round
HUP title
HUP round
QUIT title
QUIT round
EOF

# --- A lost display ------------------------------------------------------------
# The X server dies under the game (a logout, a crashed session; the server
# told to end or killed outright, by turns): the game ends at once with status
# 1 and one plain line naming the display, and never hangs. A hang was rare,
# hence many losses per place. Each loss takes a server of its own, with no
# window manager. In its first few milliseconds the game may not have reached
# the server yet: then it is the start without a display.
wm_display=$DISPLAY wm_xvfb=$xvfb_pid
managed=
# start_lost_server: an Xvfb for one loss (see start_xvfb). The numbers are
# taken in turn from a random one on, not lowest first, so that runs side by
# side seldom reach for the same one at once; a number that an Xvfb's lock in
# the making (/tmp/.tXN-lock, left by a server killed while it locked) holds
# is passed over, as a server there waits 6 s before it starts.
read -r lost_first lost_last <<<"${XVFB_RANGE:-251 299}"
lost_next=$(( lost_first + RANDOM % (lost_last - lost_first + 1) ))
start_lost_server() {
  local n count
  for (( count = lost_first; count <= lost_last; count++ )); do
    n=$lost_next
    lost_next=$(( n < lost_last ? n + 1 : lost_first ))
    [[ -e /tmp/.tX$n-lock ]] && continue
    XVFB_RANGE="$n $n" start_xvfb "$n" "$n" && return 0
  done
  return 1
}
# end_server SIGNAL: ends the server to lose; one killed outright leaves its
# lock and socket behind, which would keep its number taken.
end_server() {
  local n=${DISPLAY#:}
  kill -s "$1" "$lost_xvfb" 2>/dev/null
  wait "$lost_xvfb" 2>/dev/null
  [[ "$(tr -d ' ' 2>/dev/null </tmp/.X$n-lock)" == "$lost_xvfb" ]] && rm -f "/tmp/.X$n-lock" "/tmp/.X11-unix/X$n"
  lost_xvfb=
}
# The shared memory the game's window picture travels in (the SYSV lines of
# its maps, whose inode is the segment's id) goes with the game, however it
# ends: a segment left behind each time would use up the system's.
segments_of() { awk '/\/SYSV/ { print $5 }' "/proc/$1/maps" 2>/dev/null; }
segments_gone() {
  local id
  for id in "$@"; do
    # (ipcs -i says "not found" with status 0: the list is asked instead)
    ipcs -m | awk -v id="$id" '$2 == id { found = 1 } END { exit !found }' &&
      fail "the game left its shared memory segment $id behind"
  done
  return 0
}
for place in startup title round keys dump; do
  case_name="X server lost on the $place"
  echo "== $case_name, $losses times"
  for (( n = 0; n < losses; n++ )); do
    start_lost_server || fail "could not start an Xvfb to lose"
    lost_xvfb=$xvfb_pid xvfb_pid=$wm_xvfb
    go_to "$place"
    sleep "0.$(printf '%03d' $(( RANDOM % $( [[ $place == startup ]] && echo 50 || echo 400 ) )))"
    segments=$(segments_of "$pid")
    [[ $place == startup || -n "$segments" ]] || fail "the game's window uses no shared memory"
    lost="$name: lost the connection to the X display $DISPLAY; ending"
    unreached="$name: cannot start: no X display could be reached, as the display that DISPLAY names ($DISPLAY) does not answer"
    end_server "$( (( n % 2 )) && echo KILL || echo TERM )"
    poll 10 ended || fail "the game did not end within 10 s of losing its display (still running: $(ps -o stat= -p "$pid"))"
    how=$(<"$root/state/end")
    pid=
    if [[ $place == startup && "$how" == "killed by signal 6" ]]; then
      [[ $(wc -l <"$root/run/stderr") == 2 && "$(head -1 "$root/run/stderr")" == "$unreached" ]] ||
        fail "the game aborted without saying first only '$unreached'"
    else
      [[ "$how" == "exit 1" ]] || fail "the game ended with '$how', not 'exit 1'"
      [[ "$(<"$root/run/stderr")" == "$lost" ]] || fail "the game did not say only '$lost'"
    fi
    no_files_left
    segments_gone $segments
  done
done
export DISPLAY=$wm_display
managed=yes

# --- No display ----------------------------------------------------------------
# One plain line says why, then the fatal report, then the abnormal end.
no_display() {
  local wanted=$1; shift
  rm -rf "$root/run" && mkdir -p "$root/run" && cd "$root/run" || fail "cannot enter $root/run"
  # Only the game's own error stream goes to the file: where the machine
  # keeps crash dumps through a pipe (which ulimit -c does not stop), timeout
  # adds a line of its own about the dump. Nor is there "Aborted" from a shell.
  { timeout 10 env "$@" bash -c 'exec "$0" 2>stderr' "$game"; } 2>/dev/null
  local status=$?
  (( status == 134 )) || fail "the game ended with status $status, not an abort (134)"
  [[ $(wc -l <stderr) == 2 ]] || fail "not one line before the report"
  grep -q -x -- "$name: cannot start: no X display could be reached, as $wanted" <(head -1 stderr) ||
    fail "no plain reason first"
  grep -q "Assertion \`allegro_init() == 0' failed" <(tail -1 stderr) || fail "no fatal report after the reason"
}
case_name="DISPLAY unset"
echo "== $case_name"
no_display "DISPLAY is not set" -u DISPLAY
case_name="DISPLAY names a display that does not answer"
echo "== $case_name"
for dead in $(seq 299 -1 251); do
  [[ -e /tmp/.X11-unix/X$dead || -e /tmp/.X$dead-lock ]] || break
done
no_display "the display that DISPLAY names (:$dead) does not answer" DISPLAY=":$dead"

echo "ok"

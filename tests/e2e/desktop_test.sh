#!/usr/bin/env bash
# The real game as a desktop program, under a real window manager (openbox on
# an Xvfb of its own): a window shown keeps the game running past the limit
# on its showing, the close button and Alt+F4 end it with status 0, a
# quit signal (INT, TERM, HUP, QUIT) at any moment ends it in order with 128 +
# the signal's number and never hangs, one that was ignored when the game
# started stays ignored, the desktop sees the window's class, taps whose
# press and release come in one flush each count, a key held past the
# server's auto-repeat delay acts once, with no window manager a
# key let go while the pointer is away goes up, an X server that dies under
# the game (each on a server of its own, with no window manager) ends it at
# once with status 1 and one plain line, and without a display the player
# is told why.
# Usage: desktop_test.sh path/to/roruvir path/to/tap [tries [losses]]
# (run in a folder of its own; tap is the client of tests/e2e/tap.cpp; tries
# is the number of kills per signal and place, 8 by default; losses the
# number of X servers killed per place, 20 by default).
# DESKTOP_TEST_CASES="taps pointer" runs only those groups of cases, of:
# shown, close, identity, taps, held, pointer, signals, ignored, lost, nodisplay (the
# input cases alone, say, against another build of the graphics library).
set -uo pipefail

game=$(realpath "${1:?usage: $0 path/to/roruvir path/to/tap [tries [losses]]}")
tap=$(realpath "${2:?usage: $0 path/to/roruvir path/to/tap [tries [losses]]}")
tries=${3:-8}
losses=${4:-20}
for tool in Xvfb openbox wmctrl xdotool xprop xwininfo xset xev import convert perl nm; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done
root=$PWD
groups="shown close identity taps held pointer signals ignored lost nodisplay"
for group in ${DESKTOP_TEST_CASES:-}; do
  [[ " $groups " == *" $group "* ]] || { echo "FAIL: DESKTOP_TEST_CASES names no group '$group' (of: $groups)" >&2; exit 1; }
done
wanted() { [[ -z ${DESKTOP_TEST_CASES:-} || " $DESKTOP_TEST_CASES " == *" $1 "* ]]; }
source "$(dirname "$(realpath "$0")")/../../scripts/xvfb.sh"
private_x_self "$0" "$@"   # its X servers where no other program sees them
source "$(dirname "$(realpath "$0")")/lib.sh"
name=$(basename "$game")   # the window's title: the game sets none of its own
CREAM=$(rgb 59 58 47)     # the background, once the game has drawn its first frame
RED=$(rgb 47 12 12)       # the falling piece

pid= window= xvfb_pid= wm_pid= lost_xvfb= pointer_xvfb= xev_pid= case_name=
managed=yes   # a window manager runs on $DISPLAY
follows=      # with none, the keyboard follows the pointer (no focus given)
# Whatever still runs, ended so that each server removes its lock and socket
# (see stop_processes).
cleanup() {
  stop_processes "$xev_pid" "$pid" "$wm_pid" "$xvfb_pid" "$lost_xvfb" "$pointer_xvfb"
  wait 2>/dev/null
}
trap cleanup EXIT
trap 'exit 129' HUP; trap 'exit 130' INT; trap 'exit 143' TERM   # clean up then too
# A SIGQUIT at start-up ends the game with a core dump; none is left in the
# game's folder.
ulimit -c 0
fail() { echo "FAIL [$case_name]: $*" >&2; [[ -s $root/run/stderr ]] && sed 's/^/  game: /' "$root/run/stderr" >&2; exit 1; }


# --- The display, the window manager -----------------------------------------
start_xvfb 251 299 || { echo "FAIL: could not start an Xvfb" >&2; exit 1; }
# openbox keeps its state under HOME: a folder of the test's own.
mkdir -p "$root/home"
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
start_wm() {
  HOME=$root/home XDG_CONFIG_HOME=$root/home/.config XDG_CACHE_HOME=$root/home/.cache \
    openbox --sm-disable >>"$root/openbox.log" 2>&1 &
  wm_pid=$!
  local was=$case_name
  case_name="window manager"
  poll 10 wmctrl -m >/dev/null 2>&1 || fail "openbox did not come up"
  local ready= attempt probe
  for attempt in 1 2 3 4 5; do
    xmessage -name desktop-test-probe -title desktop-test-probe ready 2>/dev/null & probe=$!
    poll 2 probe_shown && ready=yes
    kill "$probe" 2>/dev/null; wait "$probe" 2>/dev/null
    [[ -n "$ready" ]] && break
  done
  [[ -n "$ready" ]] || fail "openbox shows no window"
  case_name=$was
}
start_wm

# A game killed while openbox takes its window in (some 10 ms into its
# start-up) leaves openbox with a record of the window that it never drops,
# still listed as a client. The server gives the next game the same window
# id, and openbox ignores that window's request to be shown: the game waits
# for it for ever. So before each game, once openbox has caught up with
# the last one (wm_caught_up), openbox is started anew if it lists a window
# that no longer exists.
restarts=0
gone_clients() {
  local w
  for w in $(xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -o '0x[0-9a-f]*'); do
    xwininfo -id "$w" >/dev/null 2>&1 || echo "$w"
  done
}
# wm_caught_up: openbox has handled every event sent to it so far. It takes
# them in order, and a request to add a desktop, then to take it away again,
# shows in the root's count of desktops once it has come to them.
desktops() { xprop -root _NET_NUMBER_OF_DESKTOPS 2>/dev/null | grep -o '[0-9]*$'; }
has_desktops() { [[ $(desktops) == "$1" ]]; }
wm_caught_up() {
  local n
  n=$(desktops)
  [[ -n $n ]] && wmctrl -n $((n + 1)) && poll 30 has_desktops $((n + 1)) &&
    wmctrl -n "$n" && poll 30 has_desktops "$n"
}
forget_gone_clients() {
  local gone=
  wm_caught_up && gone=$(gone_clients | paste -sd ' ') && [[ -z $gone ]] && return 0
  (( ++restarts ))
  if [[ -n $gone ]]; then
    echo "   (openbox started anew: it kept the window $gone of a game ended before)"
  else
    echo "   (openbox started anew: it did not answer a change of desktops within 30 s)"
  fi
  stop_processes "$wm_pid"
  wm_pid=
  start_wm
}

# --- Starting the game, and how it ended --------------------------------------
# launch [IGNORED]: the game in a folder of its own under the waiter of
# lib.sh (watched), started with the signal IGNORED ignored.
launch() {
  [[ -n "$managed" ]] && forget_gone_clients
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
  elif [[ -n "$follows" ]]; then
    xdotool mousemove --sync --window "$window" 100 100 >/dev/null 2>&1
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
  poll 30 viewable || fail "no window named '$name' was mapped within 30 s:$(for w in $(xdotool search --name "^${name}\$" 2>/dev/null); do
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

# expect_end WANTED...: the game ends in one of the WANTED ways ("exit 0",
# "killed by signal 15", ...). It ends within a frame; the wait is long, as
# on a machine with every core busy the end and its record can lag by
# seconds (a build with sanitizers checks for leaks as it exits), and it
# ends as soon as the end is seen.
expect_end() {
  if ! poll 30 ended; then
    xdotool keyup p 2>/dev/null
    fail "the game did not end within 30 s (still running: $(ps -o stat= -p "$pid"))"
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

# --- The game's own record of the falling piece ------------------------------
# Its rotation, row and column, read from the game's memory as a debugger
# would: pictures of a piece on the warped lattice cannot tell its turns
# apart reliably, and a square piece shows none.
offset_of() { nm "$game" | awk -v name="$1" '$3 == name { print $1 }'; }
angle_offset=$(offset_of angle) row_offset=$(offset_of posY) column_offset=$(offset_of posX)
[[ -n "$angle_offset" && -n "$row_offset" && -n "$column_offset" ]] ||
  { echo "FAIL: $game has no symbols angle, posY and posX" >&2; exit 1; }
# game_bytes OFFSET...: the signed bytes at those offsets of the game's image.
game_bytes() {
  perl -e '
    my ($pid, $exe, @offsets) = @ARGV;
    open(my $maps, "<", "/proc/$pid/maps") or exit 1;
    my $base;
    while (<$maps>) {
      my @f = split;
      if (@f >= 6 && $f[5] eq $exe && $f[2] =~ /^0+$/) { ($base) = $f[0] =~ /^([0-9a-f]+)-/; last }
    }
    defined $base or exit 1;
    open(my $mem, "<:raw", "/proc/$pid/mem") or exit 1;
    my @values;
    for my $offset (@offsets) {
      sysseek($mem, hex($base) + hex($offset), 0) or exit 1;
      sysread($mem, my $byte, 1) == 1 or exit 1;
      push @values, unpack("c", $byte);
    }
    print "@values\n";
  ' "$pid" "$game" "$@"
}
piece() { game_bytes "$angle_offset" "$row_offset"; }   # "ROTATION ROW"
# Down held until a new piece comes, above the row $row the last one was read at.
next_piece_fast() {
  to_front; xdotool keydown Down
  came() { read -r _ r <<<"$(piece)"; (( r < row )); }
  poll 30 came || { xdotool keyup Down; fail "no new piece came within 30 s with Down held"; }
  xdotool keyup Down
}
column() { game_bytes "$column_offset"; }

# --- A window shown in time ---------------------------------------------------
# The game ends itself when its window is not shown within 10 s; shown, it
# keeps running long past that, and then ends as a signal ends it.
if wanted shown; then
  case_name="shown, then past the limit on the showing"
  echo "== $case_name"
  go_to title
  sleep 13
  ! ended || fail "the game ended after its window was shown: $(<"$root/state/end")"
  viewable || fail "the window went away"
  kill -s TERM "$pid"
  expect_end "exit 143"
fi

# --- Close requests ------------------------------------------------------------
if wanted close; then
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
fi

# --- The window's identity -----------------------------------------------------
if wanted identity; then
  case_name="identity"
  echo "== $case_name"
  go_to title
  [[ $(xprop -id "$window" WM_CLASS) == 'WM_CLASS(STRING) = "roruvir", "Roruvir"' ]] ||
    fail "the window's class is $(xprop -id "$window" WM_CLASS)"
  [[ $(xprop -id "$window" WM_NAME) == "WM_NAME(STRING) = \"$name\"" ]] ||
    fail "the window's title is $(xprop -id "$window" WM_NAME), not the program's name"
  close_button
  expect_end "exit 0"
fi

# --- Taps in one flush ---------------------------------------------------------
# Each tap's press and release reach the game together (tap.cpp), as from a
# remote desktop or an on-screen keyboard: Enter turns the piece once a tap,
# P writes a dump, and Esc ends the round, then the game.
#
# The turns are counted from the game's own record of the falling piece
# (see piece). Reads never depend on the game's speed: each tap waits for
# its turn, and taps are made only while the piece is high enough that it
# cannot come to rest during the wait.
if wanted taps; then
  turned_from() { read -r a _ <<<"$(piece)"; [[ -n "$a" && "$a" != "$1" ]]; }   # its rotation is no longer $1
  title_shown() { ! shown "$RED"; }

  case_name="taps in one flush"
  echo "== $case_name: Enter 20 times, P, Esc twice"
  go_to round
  [[ -n $(piece) ]] || fail "the falling piece cannot be read from the game's memory"
  for (( turned = 0, hurried = 0; turned < 20; )); do
    read -r angle row <<<"$(piece)"
    if (( row > 6 )); then
      # Too low to be sure it stays in play for the wait: the next piece, fast.
      (( ++hurried <= 20 )) || fail "no piece stayed high for long enough, 20 times"
      next_piece_fast
      continue
    fi
    to_front
    "$tap" Return || fail "the tap client failed"
    poll 4 turned_from "$angle" || fail "Enter tap $((turned + 1)) did not turn the piece within 4 s (rotation $angle, row $row)"
    sleep 0.1
    read -r angle2 row2 <<<"$(piece)"
    (( angle2 == (angle + 1) % 4 )) ||
      fail "Enter tap $((turned + 1)) turned the piece from rotation $angle to $angle2, not once"
    (( row2 >= row )) || fail "a new piece came during Enter tap $((turned + 1))"
    (( turned++ ))
  done
  [[ ! -e scrdump.pcx ]] || fail "a dump was written before P was tapped"
  to_front
  "$tap" p || fail "the tap client failed"
  poll 10 test -e scrdump.pcx || fail "a tap of P wrote no dump"
  to_front
  "$tap" Escape || fail "the tap client failed"
  poll 10 title_shown || fail "a tap of Esc did not end the round"
  to_front
  "$tap" Escape || fail "the tap client failed"
  expect_end "exit 0"
fi

# --- A key held with the server's auto-repeat running --------------------------
# Enter held for 2 s, three times the server's repeat delay: the piece turns
# once. The game asks the server to send a held key as presses alone; one
# that left it to send each repeat as a release and a press would turn the
# piece at the repeat rate. xev, a client that asks for nothing of the kind,
# watches the window's keys and must see the repeats: else the hold proved
# nothing. The rotation is sampled all through the hold, so that any number
# of turns shows, not only one that ends where a single turn would.
if wanted held; then
  case_name="Enter held with the server's auto-repeat on"
  echo "== $case_name"
  xset r on && xset r rate 660 25 || fail "xset could not turn the server's auto-repeat on"
  xset q | grep -q 'auto repeat: *on' || fail "the server's auto-repeat is off: $(xset q | grep 'auto repeat')"
  go_to round
  [[ -n $(piece) ]] || fail "the falling piece cannot be read from the game's memory"
  # High enough to stay in play for the hold: 1.5 rows a second.
  for (( hurried = 0; ; )); do
    read -r angle row <<<"$(piece)"
    (( row <= 4 )) && break
    (( ++hurried <= 20 )) || fail "no piece came high enough, 20 times"
    next_piece_fast
  done
  # The keys go to the window under the pointer, the one the game draws in
  # (its window's only child, or the window itself).
  to_front
  xdotool mousemove --sync --window "$window" 320 200 >/dev/null 2>&1
  keys_window=$(xwininfo -children -id "$window" | awk '$1 ~ /^0x/ && /640x400/ { print $1; exit }')
  stdbuf -oL xev -id "${keys_window:-$window}" -event keyboard >"$root/xev.log" 2>&1 & xev_pid=$!
  sleep 0.3   # xev's selection is made before the key goes down
  samples=()
  xdotool keydown Return
  held_from=$(date +%s%N)
  while (( $(date +%s%N) - held_from < 2000000000 )); do
    read -r a _ <<<"$(piece)"
    samples+=("$a")
  done
  xdotool keyup Return
  sleep 0.3
  read -r a row2 <<<"$(piece)"
  samples+=("$a")
  # xev may lag behind on a busy machine: its record is waited for.
  presses_seen() { grep -A2 '^KeyPress' "$root/xev.log" | grep -c 'keysym 0xff0d, Return'; }
  poll 10 eval '(( $(presses_seen) > 5 ))'
  presses=$(presses_seen)
  stop_processes "$xev_pid"
  xev_pid=
  (( presses > 5 )) || fail "xev saw $presses presses of Enter in 2 s: the server did not repeat the key held"
  turns=0 last=$angle path=$angle
  for a in "${samples[@]}"; do
    [[ -n $a ]] || fail "the falling piece could not be read during the hold"
    [[ $a != "$last" ]] && { (( turns++ )); last=$a; path+=" $a"; }
  done
  (( row2 >= row )) || fail "a new piece came during the hold: it proves nothing"
  (( turns == 1 && last == (angle + 1) % 4 )) ||
    fail "Enter held for 2 s turned the piece $turns times (rotations $path; the server repeated the key $presses times)"
  kill -s TERM "$pid"
  expect_end "exit 143"
fi

# --- The pointer leaving, with no window manager --------------------------------
# There the keyboard follows the pointer, and a key let go while the pointer
# is away never reaches the game: the pointer leaving must let go of the
# keys held. The piece is pushed to the right wall, then Left is held until
# it moves, the pointer leaves the window and Left is let go: the piece
# must stop there, short of the left wall, where a Left held once the
# pointer is back moves it on. A Left that stayed down pushes it on to the
# wall while the pointer is away. On a server of its own, with no window
# manager and the focus never given, so that it follows the pointer.
if wanted pointer; then
  case_name="a key let go with the pointer away"
  echo "== $case_name"
  wm_display=$DISPLAY wm_xvfb=$xvfb_pid
  start_xvfb 251 299 || fail "could not start an Xvfb with no window manager"
  pointer_xvfb=$xvfb_pid xvfb_pid=$wm_xvfb
  managed= follows=yes
  go_to round
  [[ -n $(column) ]] || fail "the falling piece cannot be read from the game's memory"
  read -r _ row <<<"$(piece)"
  # A point of the screen off the window.
  read -r wx wy ww wh < <(xwininfo -id "$window" |
    awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
         /Width:/ { w = $NF } /Height:/ { h = $NF } END { print x, y, w, h }')
  if (( wx + ww < 1020 )); then away="1020 760"; elif (( wx > 4 )); then away="2 2"; else away="2 $((wy + wh + 4))"; fi
  moved() { local c; c=$(column); [[ -n $c ]] && (( c $1 )); }
  # still: the piece keeps its column for 0.3 s (a held key moves it every 0.1 s)
  still() { local c; c=$(column); sleep 0.3; [[ -n $c && $(column) == "$c" ]]; }
  xdotool keydown Right
  poll 5 still; at_wall=$?
  xdotool keyup Right
  (( at_wall == 0 )) || fail "Right held did not bring the piece to the wall within 5 s"
  start=$(column)
  xdotool keydown Left
  poll 4 moved "< $start" || { xdotool keyup Left; fail "Left held did not move the piece within 4 s"; }
  xdotool mousemove --sync $away
  xdotool keyup Left
  poll 4 still || fail "the piece went on moving for 4 s with the pointer away and Left let go"
  here=$(column)
  to_front
  xdotool keydown Left
  poll 4 moved "< $here"; went=$?
  xdotool keyup Left
  (( went == 0 )) || fail "with the pointer away the piece went on to the wall (from column $start to $here): Left, held when the pointer left and let go away from the window, still read down"
  read -r _ row2 <<<"$(piece)"
  (( row2 >= row )) || fail "a new piece came during the case: it proves nothing"
  kill -s TERM "$pid"
  expect_end "exit 143"
  stop_processes "$pointer_xvfb"
  pointer_xvfb=
  export DISPLAY=$wm_display
  managed=yes follows=
fi

# --- Signals at random moments -------------------------------------------------
if wanted signals; then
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
fi

# --- Signals ignored at start --------------------------------------------------
# A quit signal ignored when the game started (nohup, a background job) leaves
# it running; another quit signal then still ends it in order.
if wanted ignored; then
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
fi

# --- A lost display ------------------------------------------------------------
# The X server dies under the game (a logout, a crashed session; the server
# told to end or killed outright, by turns): the game ends at once with status
# 1 and one plain line naming the display, and never hangs. A hang was rare,
# hence many losses per place. Each loss takes a server of its own, with no
# window manager. In its first few milliseconds the game may not have reached
# the server yet: then it is the start without a display.
if wanted lost; then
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
  # lock and socket behind, which are removed here.
  end_server() {
    kill -s "$1" "$lost_xvfb" 2>/dev/null
    wait "$lost_xvfb" 2>/dev/null
    remove_dead_server_files "$lost_xvfb"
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
fi

# --- No display ----------------------------------------------------------------
# One plain line says why, then the fatal report, then the abnormal end.
if wanted nodisplay; then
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
fi

(( restarts == 0 )) || echo "   openbox was started anew $restarts times, each when it kept a killed game's window"
echo "ok"

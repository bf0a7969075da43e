#!/usr/bin/env bash
# Plays the real game in its real window the way a player would: keys go in
# through the X server (xdotool), and what the player sees comes back as
# screenshots of the window (ImageMagick). Usage: play_test.sh path/to/roruvir
#
# Runs in the current directory, which should be a folder of its own: each
# case gets a fresh subfolder there, since the game reads "title.raw" and
# writes "scrdump.pcx" in its current directory. Starts (and stops) an Xvfb
# of its own whatever DISPLAY says; RORUVIR_REAL_DISPLAY=1 uses $DISPLAY.
set -uo pipefail

game=$(realpath "${1:?usage: $0 path/to/roruvir}")
[[ -x "$game" ]] || { echo "FAIL: $game is not an executable" >&2; exit 1; }
for tool in xdotool import convert compare identify; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done
root=$PWD
source "$(dirname "$(realpath "$0")")/../../scripts/xvfb.sh"
# Its X server where no other program sees it, unless it is to run on $DISPLAY.
[[ "${RORUVIR_REAL_DISPLAY:-}" == 1 ]] || private_x_self "$0" "$@"
source "$(dirname "$(realpath "$0")")/lib.sh"
name=$(basename "$game")   # the library names the window after the executable

# The colours as the window shows them: the palette's 6-bit components
# scaled to 8 bits the way the library does (c * 4 + c / 16).
BLACK=$(rgb 0 0 0)
CREAM=$(rgb 59 58 47)
GREEN=$(rgb 10 34 12)
GREYGREEN=$(rgb 46 52 39)
RED=$(rgb 47 12 12)

pid=
window=
xvfb_pid=
# A failure may come while a key is held down: let go of every key this
# script presses, or the display keeps it down for whatever runs next.
cleanup() {
  xdotool keyup Escape Return Left Right p 2>/dev/null
  stop_processes "$pid" "$xvfb_pid"
  wait 2>/dev/null
}
trap cleanup EXIT
trap 'exit 129' HUP; trap 'exit 130' INT; trap 'exit 143' TERM   # clean up then too

# Another window over ours spoils its screenshots and may take its keys, so a
# failure names any that were on the display.
fail() {
  echo "FAIL: $*" >&2
  local others
  others=$(xwininfo -root -children 2>/dev/null | grep -E '^ +0x.*[0-9]+x[0-9]+\+' | grep -v "^ *$(printf '0x%x' "${window:-0}") " | grep -v 'has no name')
  [[ -n "$others" ]] && echo "other windows on $DISPLAY:"$'\n'"$others" >&2
  exit 1
}

use_own_display 150 199 || fail "no display to run on"


display_state() { xdpyinfo >/dev/null 2>&1 && echo "answers" || echo "does not answer"; }

game_windows() { xdotool search --name "^${name}\$" 2>/dev/null | sort; }

# Starts the game in folder $1 and finds its window: the one of that name
# that was not there before (another test may have a window of its own).
start_game() {
  cd "$1" || fail "cannot enter $1"
  local before
  before=$(game_windows)
  "$game" &
  pid=$!
  new_window() {
    kill -0 "$pid" 2>/dev/null || fail "the game ended before it opened a window (display $DISPLAY $(display_state))"
    window=$(comm -13 <(echo "$before") <(game_windows) | head -1)
    [[ -n "$window" ]] && xwininfo -id "$window" 2>/dev/null | grep -q IsViewable
  }
  poll 10 new_window || fail "no window named '$name' appeared within 10 s"
  local size
  size=$(xwininfo -id "$window" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }')
  [[ "$size" == 640x400 ]] || fail "the window is $size, not 640x400"
}

# Keys go to the focused window; there is no window manager to keep focus
# on ours, so it is asked for before every key.
focus() {
  timeout 5 xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
  [[ $(xdotool getwindowfocus) == "$window" ]] || fail "could not focus the game window"
}

# The library reads X input once every 10 ms, so a press must last longer
# than that to be seen, and one that lasts longer than the 0.1 s input pause
# steps twice. One xdotool process presses and releases, 30 ms apart: with a
# process for each, the start of the second one counted into the hold, and
# on a loaded machine that could outlast the pause. tap_ms is how long the
# whole tap took, process start included: the press lasted no longer.
tap_ms=0
tap() {
  focus
  local t0
  t0=$(date +%s%N)
  xdotool keydown "$1" sleep 0.03 keyup "$1"
  tap_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
}

# A screenshot of the window. import waits for ever on a window that has
# gone, so the game must still run, and import gets a time limit too.
shot() {
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    local status=$?
    pid=
    fail "the game ended (status $status) while its window was still expected"
  fi
  xdotool windowraise "$window" 2>/dev/null
  timeout 5 import -window "$window" "$1" 2>/dev/null
}

# steady IMAGE: a screenshot that a second one, taken just before, agrees
# with, so it never catches the window half way through an update.
steady() { shot steady.png && shot "$1" && same steady.png "$1"; }

# count IMAGE COLOUR: the number of window pixels in that colour.
# (None of the game's colours is white, so white can mark the matches.)
count() {
  convert "$1" -fill white -opaque "$2" -fill black +opaque white -format '%[fx:int(mean*w*h+0.5)]' info:
}

# box IMAGE COLOUR: "left top right bottom" of the pixels in that colour.
box() {
  convert "$1" -fill white -opaque "$2" -fill black +opaque white -format '%@' info: 2>/dev/null |
    awk -F'[x+]' '{ print $3, $4, $3 + $1 - 1, $4 + $2 - 1 }'
}

# colours IMAGE: the number of distinct colours in it.
colours() { convert "$1" -format '%k' info:; }

# same A B: the two pictures are identical, pixel for pixel.
same() { [[ $(compare -metric AE "$1" "$2" null: 2>&1) == 0 ]]; }

has_red() { shot "$1" && (( $(count "$1" "$RED") > 0 )); }
shows() { shot "$2" && same "$1" "$2"; }
ended() { ! kill -0 "$pid" 2>/dev/null; }

# Quits from the title screen. The key is held until the game has ended:
# the round that follows a quit must still find it down in its first frame.
quit_from_title() {
  focus
  xdotool keydown Escape
  poll 10 ended || { xdotool keyup Escape; fail "ESC on the title screen did not end the game within 10 s"; }
  xdotool keyup Escape
  wait "$pid"
  local status=$?
  pid=
  (( status == 0 )) || fail "the game ended with status $status, not 0"
}

fresh() { rm -rf "$root/$1" && mkdir -p "$root/$1" && echo "$root/$1"; }

# --- Case 1: no title picture; a round is started, played and left. ---------
echo "== text title, a round, the screen dump, back to the title, quit"
dir=$(fresh text-title)
start_game "$dir"

# The text title: cream, the name in black around y 80 and the prompt in
# green around y 100 (both 8 pixels high, centred), window pixels doubled.
# The window is black until the game first presents its picture.
poll 10 eval 'steady title.png && (( $(count title.png "$CREAM") > 0 ))' ||
  fail "the text title did not appear (no cream in the window)"
(( $(colours title.png) == 3 )) || fail "the title shows $(colours title.png) colours, not cream, black and green"
(( $(count title.png "$CREAM") > 640 * 400 * 9 / 10 )) || fail "the title background is not cream"
read -r l t r b <<<"$(box title.png "$BLACK")"
(( t >= 160 && b < 176 )) || fail "the title name is at window rows $t..$b, not within 160..175"
(( (l + r) / 2 >= 312 && (l + r) / 2 <= 328 )) || fail "the title name spans $l..$r, not centred on 320"
read -r l t r b <<<"$(box title.png "$GREEN")"
(( t >= 200 && b < 216 )) || fail "the prompt is at window rows $t..$b, not within 200..215"
(( (l + r) / 2 >= 312 && (l + r) / 2 <= 328 )) || fail "the prompt spans $l..$r, not centred on 320"

tap Return
poll 10 has_red round.png || fail "ENTER did not start a round (no red piece within 10 s)"
(( $(count round.png "$GREYGREEN") > 0 )) || fail "the round shows no lattice lines"

# Sideways: each tap steps the piece one cell (8 virtual pixels, 16 in the
# window; the warp makes cells wider or narrower), two taps two cells. A tap
# that took 0.1 s or more may have been held past the input pause, and then
# a second step of that tap is right too. The piece may fall a row
# meanwhile, which shifts it sideways by a pixel or two at most.
moved() {
  local keyname=$1 sign=$2 before after most=2
  poll 5 steady before.png || fail "the window never held still"
  before=$(box before.png "$RED")
  tap "$keyname"; (( most += tap_ms / 100 )); sleep 0.15
  tap "$keyname"; (( most += tap_ms / 100 )); sleep 0.15
  poll 5 steady after.png || fail "the window never held still"
  after=$(box after.png "$RED")
  [[ -n "$before" && -n "$after" ]] || fail "the red piece vanished while moving $keyname"
  read -r l1 _ r1 _ <<<"$before"
  read -r l2 _ r2 _ <<<"$after"
  # Each edge on its own may be off by the warp of a few cells; their sum
  # tells n cells (about 32 n) from one more or one fewer.
  local dl=$(( (l2 - l1) * sign )) dr=$(( (r2 - r1) * sign ))
  (( dl >= 16 && dr >= 16 && dl <= 16 * (most + 1) && dr <= 16 * (most + 1) &&
     dl + dr >= 48 && dl + dr <= 32 * most + 16 )) ||
    fail "two taps of $keyname moved the piece's edges by $((l2 - l1)) and $((r2 - r1)) window pixels, not about 32 (up to $most cells allowed)"
  (( most == 2 )) || echo "note: a tap of $keyname took 0.1 s or more, so up to $most steps were allowed" >&2
}
moved Right 1
moved Left -1

# The dump: taken while the window holds still (a screenshot before and after
# P agree), it must be the window halved: scaled back up by two it equals the
# window pixel for pixel.
[[ ! -e scrdump.pcx ]] || fail "scrdump.pcx exists before P was pressed"
dumped=
for attempt in 1 2 3 4 5 6; do
  shot a.png
  tap p
  shot b.png
  same a.png b.png || continue   # the piece fell meanwhile; try again
  [[ -f scrdump.pcx ]] || fail "P wrote no scrdump.pcx"
  [[ $(identify -format '%m %wx%h' scrdump.pcx 2>/dev/null) == "PCX 320x200" ]] ||
    fail "scrdump.pcx is not a 320x200 PCX: $(identify scrdump.pcx 2>&1)"
  convert scrdump.pcx -sample 200% dump2x.png
  same dump2x.png b.png || fail "scrdump.pcx scaled by two differs from the window in $(compare -metric AE dump2x.png b.png null: 2>&1) pixels"
  dumped=yes
  break
done
[[ -n "$dumped" ]] || fail "the window never held still across a press of P"
leftover=$(ls scrdump?*.pcx 2>/dev/null)
[[ -z "$leftover" ]] || fail "the dump left files behind: $leftover"

# ESC ends the round and the same title comes back. It is held until then,
# so the title screen comes up with a quit key down, which must not quit.
focus
xdotool keydown Escape
poll 10 shows title.png back.png || { xdotool keyup Escape; fail "ESC did not bring back the title within 10 s"; }
sleep 0.2
xdotool keyup Escape
kill -0 "$pid" 2>/dev/null || fail "the ESC that ended the round also ended the program"
shows title.png back.png || fail "the title screen changed after ESC was released"

quit_from_title
echo "ok"

# --- Case 2: a title picture of a single '3' fills the window with colour 3.
echo "== title.raw holding one '3'"
dir=$(fresh picture-title)
printf 3 >"$dir/title.raw"
start_game "$dir"
all_greygreen() { shot title.png && (( $(colours title.png) == 1 && $(count title.png "$GREYGREEN") == 640 * 400 )); }
poll 10 all_greygreen || fail "the window is not all grey-green: $(convert title.png -format %c histogram:info: | head -5)"
quit_from_title
echo "ok"

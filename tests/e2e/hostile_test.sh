#!/usr/bin/env bash
# The real game against hostile files, one case per row of the tables below:
# a "title.raw" it cannot make sense of, a "scrdump.pcx" it cannot or must
# not write. In every case the game must keep running, show its title and
# its playfield, leave the last good dump intact unless the player may
# rewrite it, and end with status 0.
# Usage: hostile_test.sh path/to/roruvir (run in a folder of its own).
#
# It runs on an Xvfb of its own, so no other window can take its keys; the
# first free display from HOSTILE_DISPLAY_FIRST to HOSTILE_DISPLAY_LAST
# (200 to 250 unless set).
set -uo pipefail

game=$(realpath "${1:?usage: $0 path/to/roruvir}")
for tool in Xvfb xdotool xwininfo import convert identify; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done
root=$PWD
source "$(dirname "$(realpath "$0")")/../../scripts/xvfb.sh"
private_x_self "$0" "$@"   # its X servers where no other program sees them
source "$(dirname "$(realpath "$0")")/lib.sh"
name=roruvir-hostile   # the window is named after the executable
cp "$game" "$root/$name"
shots=$root/shots   # screenshots go here: some case folders cannot be written
mkdir -p "$shots"

COLOUR=("$(rgb 0 0 0)" "$(rgb 59 58 47)" "$(rgb 10 34 12)" "$(rgb 46 52 39)" "$(rgb 47 12 12)")

pid= window= xvfb_pid= mounted=() case_name= player_dir=
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  cd /
  for m in "${mounted[@]}"; do umount "$m" 2>/dev/null; done
  [[ -n "$player_dir" ]] && rm -rf "$player_dir"
  stop_processes "$xvfb_pid"
  wait 2>/dev/null
}
trap cleanup EXIT
trap 'exit 129' HUP; trap 'exit 130' INT; trap 'exit 143' TERM   # clean up then too
fail() { echo "FAIL [$case_name]: $*" >&2; exit 1; }
skip() { echo "SKIP [$case_name]: $*"; }

start_xvfb "${HOSTILE_DISPLAY_FIRST:-200}" "${HOSTILE_DISPLAY_LAST:-250}" || { echo "FAIL: could not start an Xvfb" >&2; exit 1; }

alive() { kill -0 "$pid" 2>/dev/null; }
ended() { ! alive; }
viewable() { window=$(xdotool search --name "^${name}\$" 2>/dev/null | head -1); [[ -n "$window" ]] && xwininfo -id "$window" | grep -q IsViewable; }

# The library reads X input every 10 ms, so a press lasts 50 ms.
tap() {
  xdotool windowfocus --sync "$window" 2>/dev/null
  xdotool keydown "$1"; sleep 0.05; xdotool keyup "$1"
}
shot() {
  alive || fail "the game ended while its window was expected"
  timeout 5 import -window "$window" "$shots/$1" 2>/dev/null || fail "no screenshot of the window"
}
count() { convert "$1" -fill white -opaque "$2" -fill black +opaque white -format '%[fx:int(mean*w*h+0.5)]' info:; }
pixel() { convert "$1" -format "%[pixel:p{$2,$3}]" info:; }

# What the title screen must show for each kind of title file.
# Each looks at the screenshot $img.
expect_text_title() {   # cream background, black name, green prompt
  (( $(count "$img" "${COLOUR[1]}") > 640 * 400 * 9 / 10 )) || fail "no text title (background)"
  (( $(count "$img" "${COLOUR[0]}") > 0 && $(count "$img" "${COLOUR[2]}") > 0 )) || fail "no text title (text)"
}
expect_stripes() {      # five stripes of 64 pixels, 128 in the window
  local k
  for k in 0 1 2 3 4; do
    [[ $(pixel "$img" $(( k * 128 + 64 )) 200) == "${COLOUR[k]}" ]] || fail "stripe $k is $(pixel "$img" $(( k * 128 + 64 )) 200)"
  done
}
expect_all() { (( $(count "$img" "$1") == 640 * 400 )) || fail "the title is not all $1"; }
expect_any() { :; }     # whatever the bytes make of it: the game only has to go on

# Start in the current folder, see the title, play, dump, back to the title,
# quit. The arguments are the title check.
launch=("$root/$name")   # how run_game starts the game
run_game() {
  "${launch[@]}" & pid=$!
  poll 10 viewable || fail "no window within 10 s"
  sleep 0.3
  shot title.png; img=$shots/title.png; "$@"
  tap Return
  poll 5 has_red || fail "no playfield (no red piece) after ENTER"
  tap p; sleep 0.4
  alive || fail "the game ended after the dump key"
  tap Escape; sleep 0.4
  shot title-again.png; img=$shots/title-again.png; "$@"
  xdotool keydown Escape
  poll 10 ended; local ok=$?
  xdotool keyup Escape
  (( ok == 0 )) || fail "ESC on the title did not end the game"
  wait "$pid"; local status=$?; pid=
  (( status == 0 )) || fail "exit status $status"
}
has_red() { shot play.png; (( $(count "$shots/play.png" "${COLOUR[4]}") > 0 )); }

stripes() { awk 'BEGIN { for (y = 0; y < 200; y++) for (x = 0; x < 320; x++) printf "%d", int(x / 64) }'; }
make_empty() { : > title.raw; }
make_one_byte() { printf 3 > title.raw; }
make_64000() { stripes > title.raw; }
make_10mb() { { stripes; head -c 10000000 /dev/zero | tr '\0' 4; } > title.raw; }
make_random() { LC_ALL=C awk 'BEGIN { srand(5); for (i = 0; i < 70000; i++) printf "%c", int(rand() * 256) }' > title.raw; }
make_all_26() { head -c 64000 /dev/zero | tr '\0' '\032' > title.raw; }
make_unreadable() { stripes > title.raw; chmod 000 title.raw; }
make_directory() { mkdir title.raw; }

# name | makes title.raw in the current folder | its size | title check
title_cases=(
  "empty        | make_empty      | 0        | expect_text_title"
  "one byte     | make_one_byte   | 1        | expect_all ${COLOUR[3]}"
  "64000 bytes  | make_64000      | 64000    | expect_stripes"
  "10 MB        | make_10mb       | 10064000 | expect_stripes"
  "random bytes | make_random     | 70000    | expect_any"
  "all code 26  | make_all_26     | 64000    | expect_text_title"
  "unreadable   | make_unreadable | 64000    | expect_text_title"
  "a directory  | make_directory  | -        | expect_text_title"
)
for row in "${title_cases[@]}"; do
  IFS='|' read -r case_name make size check <<<"$row"
  case_name=$(echo $case_name) size=$(echo $size)
  if [[ $case_name == unreadable && $(id -u) == 0 ]]; then skip "root reads a file of mode 000"; continue; fi
  dir="$root/title-${case_name// /-}"; rm -rf "$dir"; mkdir -p "$dir"; cd "$dir"
  $make
  [[ $size == - || $(stat -c %s title.raw) == "$size" ]] || fail "made a title.raw of $(stat -c %s title.raw) bytes"
  run_game $check
  identify scrdump.pcx 2>/dev/null | grep -q ' PCX 320x200 ' || fail "the dump is no 320x200 PCX"
  [[ -f "$root/good.pcx" ]] || cp scrdump.pcx "$root/good.pcx"
  echo "ok [$case_name]"
  cd "$root"
done

# Each dump case makes the folder, its own good dump if any, and then checks
# after play that the old one survived and no temporary file was left.
no_leftovers() {
  local left; left=$(find . -maxdepth 1 -name '*scrdump-*')
  [[ -z "$left" ]] || fail "temporary dump left behind: $left"
}
survived() { cmp -s scrdump.pcx "$root/good.pcx" || fail "the previous good dump was changed"; }
is_dump() { identify scrdump.pcx 2>/dev/null | grep -q ' PCX 320x200 ' || fail "the dump is no 320x200 PCX"; }
fresh_dir() { chmod -R u+w "$1" 2>/dev/null; rm -rf "$1"; mkdir -p "$1"; }

case_name="as a directory"
dir="$root/dump-directory"; fresh_dir "$dir"; mkdir "$dir/scrdump.pcx"; cd "$dir"
run_game expect_text_title
[[ -d scrdump.pcx ]] || fail "scrdump.pcx is no longer a directory"; no_leftovers
echo "ok [$case_name]"

# A first dump is made with the umask the game was started with.
case_name="first dump under umask 077"
dir="$root/dump-umask-077"; fresh_dir "$dir"; cd "$dir"
mask=$(umask); umask 077
run_game expect_text_title
umask "$mask"
is_dump; no_leftovers
[[ $(stat -c %a scrdump.pcx) == 600 ]] || fail "the dump's mode is $(stat -c %a scrdump.pcx), not 600"
echo "ok [$case_name]"

case_name="a link to a file"
dir="$root/dump-link"; fresh_dir "$dir"; cd "$dir"
echo "not to be touched" > "$root/victim"; ln -s "$root/victim" scrdump.pcx
run_game expect_text_title
[[ $(cat "$root/victim") == "not to be touched" ]] || fail "the dump wrote through the link"
[[ -f scrdump.pcx && ! -L scrdump.pcx ]] || fail "the dump did not replace the link with a file"
is_dump; no_leftovers; echo "ok [$case_name]"

# What the player's permissions allow. Root may write any file and into any
# folder, so as root the game plays these as nobody, from a copy it can reach.
if [[ $(id -u) == 0 ]]; then
  player=nobody
  player_dir=$(mktemp -d /tmp/roruvir-hostile.XXXXXX); chmod 755 "$player_dir"
  cp "$root/$name" "$player_dir/$name"
  # A sanitizer build reads its leak suppressions as the player too, and the
  # project may lie in a folder of root's alone (/root): a copy it can reach.
  player_env=()
  if [[ "${LSAN_OPTIONS:-}" =~ suppressions=([^:]+) ]]; then
    supp=${BASH_REMATCH[1]}
    cp "$supp" "$player_dir/lsan.supp" && chmod 644 "$player_dir/lsan.supp"
    player_env=(env "LSAN_OPTIONS=${LSAN_OPTIONS/suppressions=$supp/suppressions=$player_dir/lsan.supp}")
  fi
  as_player=("${player_env[@]}" setpriv --reuid="$player" --regid="$(id -g "$player")" --clear-groups "$player_dir/$name")
else
  player=$(id -un)
  as_player=("$root/$name")
fi
# player_dump MODE FOLDER_MODE: the good dump in a fresh case folder, the player's own.
player_dump() {
  cp "$root/good.pcx" scrdump.pcx; chown "$player" scrdump.pcx . 2>/dev/null
  chmod "$1" scrdump.pcx; chmod "$2" .
}
player_cases=(   # name | dump's mode | folder's mode | check after play
  "read-only dump, writable folder   | 444 | 755 | survived"
  "read-only dump, unwritable folder | 444 | 555 | survived"
  "writable dump, unwritable folder  | 640 | 555 | rewritten_in_place"
)
rewritten_in_place() {
  [[ $(stat -c %i scrdump.pcx) == "$inode" ]] || fail "the dump was not rewritten in place"
  ! cmp -s scrdump.pcx "$root/good.pcx" || fail "the dump was not rewritten"
  is_dump
}
for row in "${player_cases[@]}"; do
  IFS='|' read -r case_name mode folder check <<<"$row"
  case_name=$(echo $case_name) mode=$(echo $mode) folder=$(echo $folder) check=$(echo $check)
  dir="$root/dump-${case_name//[ ,]/-}"; fresh_dir "$dir"; cd "$dir"
  player_dump "$mode" "$folder"; inode=$(stat -c %i scrdump.pcx)
  launch=("${as_player[@]}"); run_game expect_text_title; launch=("$root/$name")
  $check; no_leftovers
  [[ $(stat -c %a scrdump.pcx) == "$mode" ]] || fail "the dump's mode became $(stat -c %a scrdump.pcx)"
  echo "ok [$case_name]"
  cd "$root"; chmod 755 "$dir"
done

# A folder on a filesystem of its own: read-only, full, or with no room for
# another file.
mount_tmpfs() {   # mount_tmpfs DIR OPTIONS
  mkdir -p "$1" && mount -t tmpfs -o "$2" tmpfs "$1" 2>/dev/null && mounted+=("$1")
}
case_name="read-only filesystem"
dir="$root/dump-read-only-fs"; rm -rf "$dir"
if [[ $(id -u) == 0 ]] && mount_tmpfs "$dir" size=1m; then
  cp "$root/good.pcx" "$dir/scrdump.pcx"
  if mount -o remount,ro "$dir" 2>/dev/null; then
    cd "$dir"; run_game expect_text_title; survived; no_leftovers; echo "ok [$case_name]"
    cd "$root"
  else
    skip "cannot remount read-only"
  fi
else
  skip "needs root and a tmpfs mount"
fi

case_name="full disk"
dir="$root/dump-full"; rm -rf "$dir"
if [[ $(id -u) == 0 ]] && mount_tmpfs "$dir" size=256k; then
  cd "$dir"; cp "$root/good.pcx" scrdump.pcx
  dd if=/dev/zero of=filler bs=4k 2>/dev/null
  run_game expect_text_title; survived; no_leftovers; echo "ok [$case_name]"
  cd "$root"
else
  skip "needs root and a tmpfs mount"
fi

# Room for the bytes of a new dump but not for its file: the temporary file
# cannot be made, and the old dump must not be rewritten in its place.
case_name="no room for another file"
dir="$root/dump-no-inodes"; rm -rf "$dir"
if [[ $(id -u) == 0 ]] && mount_tmpfs "$dir" size=1m,nr_inodes=2; then   # the folder and the dump
  cd "$dir"; cp "$root/good.pcx" scrdump.pcx
  ! touch another 2>/dev/null || fail "the filesystem still takes another file"
  run_game expect_text_title; survived; no_leftovers; echo "ok [$case_name]"
  cd "$root"
else
  skip "needs root and a tmpfs mount"
fi
echo "PASS"

#!/usr/bin/env bash
# The tests that start X servers of their own leave nothing behind, however
# often they run, and a display left by a server that did not end in order
# is free again:
#   - stale displays: in a /tmp and abstract sockets of its own (namespaces
#     that no other program sees, skipped with a note on a machine that
#     gives none), in a block of seven display numbers, start_xvfb
#     passes over a lock naming a running process, a garbled lock, a stale
#     lock whose number another root's server has (its abstract socket), and
#     locks in the making whose owner runs or is unknown, none of which it
#     touches;
#     it takes over what a server killed outright left, and a lock in the
#     making whose owner is gone; a server that does not end on SIGTERM is
#     killed and its files removed; a copy of this script killed outright
#     while it holds its made-up locks leaves no process and no file; and
#     24 servers of one number, each in namespaces of its own, all come up;
#   - repeated runs: the lowest numbers of the range filled with what killed
#     servers leave, the start-up signal test RUNS times and the desktop test
#     DESKTOP_RUNS times, JOBS at once, each in a folder of its own, all in
#     this script's namespaces and with TMPDIR a folder of this script's: every run passes, and afterwards no server
#     a run started has its lock, socket file or lock in the making left
#     (start_xvfb logs each server to XVFB_LOG), no process a run started
#     still runs, and nothing is left in TMPDIR.
# Only what this script and its runs made is looked at: other X servers and
# temporary files on a shared machine are left alone.
# Usage: repeat_test.sh path/to/roruvir path/to/silent_wm path/to/tap
#        [RUNS [DESKTOP_RUNS [JOBS]]]   (run in a folder of its own; 60 60 8
# by default). Displays come from XVFB_RANGE, 600 699 by default.
set -uo pipefail

usage="usage: $0 path/to/roruvir path/to/silent_wm path/to/tap [RUNS [DESKTOP_RUNS [JOBS]]]"
game=$(realpath "${1:?$usage}")
silent_wm=$(realpath "${2:?$usage}")
tap=$(realpath "${3:?$usage}")
runs=${4:-60}
desktop_runs=${5:-60}
jobs=${6:-8}
for tool in Xvfb perl xdpyinfo; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done
here=$(dirname "$(realpath "$0")")
root=$PWD
source "$here/../../scripts/xvfb.sh"
# The stale-display cases fake X servers' files: where no other program
# sees them, and gone with the namespaces however this script ends.
private_x_self "$0" "$@"
read -r first last <<<"${XVFB_RANGE:-600 699}"
(( last - first >= 11 )) || { echo "FAIL: the range $first..$last has fewer than 12 displays" >&2; exit 1; }

case_name="set-up"
fail() { echo "FAIL [$case_name]: $*" >&2; exit 1; }
declare -A made=()   # files this script made itself, and what they held
helpers=()   # processes of its own
servers=()   # Xvfb servers of its own
killed=()    # servers of its own killed outright, whose files may be left
tagged=()    # processes the runs left running
# forget_made: removes the files made, each only while it is still as made
# (a server may have taken its number over since).
forget_made() {
  local f
  for f in "${!made[@]}"; do
    [[ -f "$f" && ! -S "$f" && "$(cat "$f")" == "${made[$f]}" ]] && rm -f "$f"
  done
  made=()
}
# Whatever the runs left is removed too, once reported, so that /tmp is left
# as it was found even when this fails.
cleanup() {
  stop_processes "${servers[@]}" "${helpers[@]}" "${tagged[@]}"
  local p
  for p in "${killed[@]}"; do remove_dead_server_files "$p"; done
  [[ -n "${log:-}" && -f "$log" ]] && while read -r _ p; do remove_dead_server_files "$p"; done <"$log"
  [[ -n "${tmp:-}" && -d "$tmp" ]] && rm -rf "$tmp"
  forget_made
  wait 2>/dev/null
}
trap cleanup EXIT
trap 'exit 129' HUP; trap 'exit 130' INT; trap 'exit 143' TERM

# untouched N: display N has no file and no socket at all.
untouched() {
  [[ ! -e /tmp/.X$1-lock && ! -e /tmp/.tX$1-lock && ! -e /tmp/.X11-unix/X$1 ]] &&
    [[ -z "$(abstract_sockets "$1")" && -z "$(path_sockets "$1")" ]]
}
# make FILE CONTENT: a file of ours, made only where none is (noclobber). A
# lock is its process id in 10 columns and a newline, 11 bytes: the X server
# takes any other for garbage and removes it.
make() { (set -C; printf '%s' "$2" >"$1") 2>/dev/null && made[$1]=$(cat "$1"); }
# dead_pid: the id of a process that has just ended.
dead_pid() { local p; true & p=$!; wait "$p"; echo "$p"; }
# killed_server N: what a server on N killed outright leaves; prints its pid.
killed_server() {
  local xvfb_pid DISPLAY=${DISPLAY:-}
  XVFB_RANGE="$1 $1" start_xvfb "$1" "$1" || return 1
  kill -KILL "$xvfb_pid"; wait "$xvfb_pid" 2>/dev/null
  echo "$xvfb_pid"
}
lock_of() { lock_owner "/tmp/.X$1-lock"; }

# --- Stale displays --------------------------------------------------------------
# Only in a /tmp of this script's own: in the machine's, the made-up locks
# would reach every program there, and outlive this script if it is killed.
if [[ ${RORUVIR_PRIVATE_X:-} != yes ]]; then
  echo "SKIP [stale displays]: no namespaces of its own on this machine, and these cases would fake X servers' files in the machine's /tmp"
else
# Seven free numbers in a row, from the top of the range down.
block=
for (( b = last - 6; b >= first; b-- )); do
  for (( n = b; n < b + 7; n++ )); do untouched "$n" || continue 2; done
  block=$b; break
done
[[ -n "$block" ]] || fail "no seven free displays in a row in $first..$last"
live=$block garbled=$((block + 1)) other_root=$((block + 2)) making=$((block + 3))
live_making=$((block + 4)) killed_n=$((block + 5)) dead_making=$((block + 6))
case_name="stale displays on $block..$((block + 6))"
# The killed server first: a server makes /tmp/.X11-unix where none is yet.
killed_pid=$(killed_server "$killed_n") || fail "could not start the server to kill on :$killed_n"
[[ "$(lock_of "$killed_n")" == "$killed_pid" && -S /tmp/.X11-unix/X$killed_n ]] || fail "the killed server left no lock and socket"
killed+=("$killed_pid")
# PID 1 always runs (and is not ours to signal when we are not root).
make "/tmp/.X$live-lock" "$(printf '%10d' 1)"$'\n' && make "/tmp/.X11-unix/X$live" "" || fail "could not make the live lock"
make "/tmp/.X$garbled-lock" "not a pid" || fail "could not make the garbled lock"
make "/tmp/.X$other_root-lock" "$(printf '%10d' "$(dead_pid)")"$'\n' || fail "could not make the stale lock"
perl -MSocket -e 'my $s; socket($s, AF_UNIX, SOCK_STREAM, 0) && bind($s, pack_sockaddr_un("\0/tmp/.X11-unix/X$ARGV[0]")) && listen($s, 1) or die "$!\n"; sleep 600' "$other_root" &
helpers+=($!)
poll() { local i; for (( i = 0; i < 100; i++ )); do "$@" && return 0; sleep 0.1; done; return 1; }
bound() { [[ -n "$(abstract_sockets "$other_root")" ]]; }
poll bound || fail "could not bind the abstract socket of :$other_root"
make "/tmp/.tX$making-lock" "" || fail "could not make the lock in the making"
make "/tmp/.tX$live_making-lock" "$(printf '%10d' 1)"$'\n' || fail "could not make the live lock in the making"
make "/tmp/.tX$dead_making-lock" "$(printf '%10d' "$(dead_pid)")"$'\n' || fail "could not make the stale lock in the making"
before=$(cat "/tmp/.X$live-lock" "/tmp/.X$garbled-lock" "/tmp/.X$other_root-lock"; ls -l --time-style=+%s.%N "/tmp/.X11-unix/X$live" "/tmp/.tX$making-lock" "/tmp/.tX$live_making-lock")

XVFB_RANGE="$block $((block + 6))" start_xvfb 0 0 || fail "no display from a range of stale and taken ones"
servers+=("$xvfb_pid")
[[ "$DISPLAY" == ":$killed_n" ]] || fail "took $DISPLAY, not :$killed_n, where a killed server's files were"
first_server=$xvfb_pid
XVFB_RANGE="$block $((block + 6))" start_xvfb 0 0 || fail "no display where a lock in the making's owner is gone"
servers+=("$xvfb_pid")
[[ "$DISPLAY" == ":$dead_making" ]] || fail "took $DISPLAY, not :$dead_making"
after=$(cat "/tmp/.X$live-lock" "/tmp/.X$garbled-lock" "/tmp/.X$other_root-lock"; ls -l --time-style=+%s.%N "/tmp/.X11-unix/X$live" "/tmp/.tX$making-lock" "/tmp/.tX$live_making-lock")
[[ "$after" == "$before" ]] || fail "the files of displays passed over were changed"
echo "ok [$case_name]: took :$killed_n and :$dead_making, passed over the others"

case_name="a server ended by SIGTERM"
stop_processes "$first_server"
untouched "$killed_n" || fail "the server left files on :$killed_n"
echo "ok [$case_name]: no file left"
case_name="a server that does not end on SIGTERM"
kill -STOP "$xvfb_pid"   # a signal other than SIGKILL waits until it goes on
stop_processes "$xvfb_pid"
kill -0 "$xvfb_pid" 2>/dev/null && fail "still runs"
untouched "$dead_making" || fail "its files on :$dead_making were left"
echo "ok [$case_name]: killed, no file left"
servers=()
stop_processes "${helpers[@]}"; helpers=()
forget_made

# Servers of one display number, each in namespaces of its own, started
# all at once, as suites side by side start them: each must come up and
# answer. Anything they still shared (a server run as root writes its
# keymap to a file named after the display number) would end some.
case_name="one display number in namespaces side by side"
if [[ -z ${REPEAT_KILLED_COPY:-} ]]; then
  one_of_many() {
    private_x bash -c 'source "$1/scripts/xvfb.sh"; xvfb_pid=; trap "stop_processes \$xvfb_pid" EXIT
      start_xvfb "$2" "$2" && sleep 2 && xdpyinfo >/dev/null 2>&1' one "$here/../.." "$first"
  }
  side=()
  for (( i = 0; i < 24; i++ )); do one_of_many & side+=($!); done
  down=0
  for p in "${side[@]}"; do wait "$p" || down=$((down + 1)); done
  (( down == 0 )) || fail "$down of ${#side[@]} servers on :$first did not come up or answer"
  echo "ok [$case_name]: ${#side[@]} servers on :$first, all up"
fi

# A copy of this script killed outright (SIGKILL, as a timeout or a
# cancelled build sends it) while it holds its made-up locks: nothing of it
# may be left, neither a process nor a file in this /tmp, which is where
# its files would land without a /tmp of its own.
case_name="a copy killed outright"
if [[ -z ${REPEAT_KILLED_COPY:-} ]]; then
  kill_tag="repeat-killed-$$-$RANDOM"
  snapshot() { ls -A /tmp /tmp/.X11-unix 2>/dev/null; }
  # tagged TAG: the processes whose environment holds REPEAT_RUN_TAG=TAG.
  tagged_by() {
    local f
    for f in /proc/[0-9]*/environ; do
      grep -qzx "REPEAT_RUN_TAG=$1" "$f" 2>/dev/null && { f=${f#/proc/}; echo "${f%/environ}"; }
    done
  }
  holds_locks() {   # its stand-in for another root's server runs
    local p
    for p in $(tagged_by "$kill_tag"); do grep -qa pack_sockaddr_un "/proc/$p/cmdline" 2>/dev/null && return 0; done
    return 1
  }
  before=$(snapshot)
  mkdir -p "$root/killed" || fail "cannot make its folder"
  (cd "$root/killed" && exec env REPEAT_KILLED_COPY=1 REPEAT_RUN_TAG="$kill_tag" bash "$here/repeat_test.sh" \
    "$game" "$silent_wm" "$tap" 1 0 1 >"$root/killed.log" 2>&1) &
  copy=$!
  helpers+=("$copy")
  # Generous: with every core busy its X servers can take long to start.
  # A copy that fails first ends, and says why.
  for (( i = 0; i < 1200; i++ )); do holds_locks && break; kill -0 "$copy" 2>/dev/null || break; sleep 0.1; done
  holds_locks || fail "the copy never came to its made-up locks: $(kill -0 "$copy" 2>/dev/null && echo "still not after 120 s" || tail -n 3 "$root/killed.log")"
  kill -KILL "$copy"; wait "$copy" 2>/dev/null
  helpers=()
  gone() { [[ -z "$(tagged_by "$kill_tag")" ]]; }
  poll gone || fail "its processes still run: $(tagged_by "$kill_tag" | tr '\n' ' ')"
  [[ "$(snapshot)" == "$before" ]] || fail "it left in /tmp: $(diff <(echo "$before") <(snapshot) | grep '^>' | tr '\n' ' ')"
  rm -rf "$root/killed" "$root/killed.log"
  echo "ok [$case_name]: no process and no file of it left"
fi
fi

# --- Repeated runs -----------------------------------------------------------------
case_name="repeated runs"
export XVFB_RANGE="$first $last"
log=$root/servers.log tmp=$root/tmp tag="repeat-test-$$-$RANDOM"
rm -rf "$root/runs" "$tmp" "$log" && mkdir -p "$root/runs" "$tmp" || fail "cannot make the run folders"
# The lowest numbers (up to 10, a third of the range) as killed servers
# leave them; those no run takes over are removed at the end.
declare -A prefilled=()
for (( n = first; n <= last && ${#prefilled[@]} < 10 && ${#prefilled[@]} < (last - first + 1) / 3; n++ )); do
  untouched "$n" || continue
  p=$(killed_server "$n") || continue
  prefilled[$n]=$p
  killed+=("$p")
done
(( ${#prefilled[@]} > 0 )) || fail "could not fill any display with a killed server's files"

# run KIND I: one run in a folder of its own; its output goes to KIND-I.log.
run() {
  local dir=$root/runs/$1-$2
  mkdir -p "$dir" && cd "$dir" || return 1
  case $1 in
    startup) set -- "$here/startup_signal_test.sh" "$game" "$silent_wm" ;;
    desktop) set -- "$here/desktop_test.sh" "$game" "$tap" ;;
  esac
  # The runs share this script's namespaces, where what they leave is seen.
  # The start-up test's signal cases only: the others wait out the game's
  # 10 s limit on its window's showing and start servers no differently.
  env REPEAT_RUN_TAG="$tag" XVFB_LOG="$log" TMPDIR="$tmp" RORUVIR_SHARE_X=1 STARTUP_TEST_CASES=signals \
    bash "$@" >"$dir.log" 2>&1
}
list=()
for (( i = 1; i <= desktop_runs; i++ )); do list+=("desktop $i"); done
for (( i = 1; i <= runs; i++ )); do list+=("startup $i"); done
echo "== ${#list[@]} runs ($desktop_runs desktop, $runs start-up signal), $jobs at once, on displays $first..$last"
declare -A running=()
failed=()
reap() {   # waits for one run to end
  local pid= status
  wait -n -p pid; status=$?
  [[ -n "$pid" ]] || { running=(); failed+=("lost"); return 0; }   # no child left: cannot be
  [[ -n "${running[$pid]:-}" ]] || return 0
  (( status == 0 )) || failed+=("${running[$pid]}")
  unset "running[$pid]"
}
began=$SECONDS
for job in "${list[@]}"; do
  while (( ${#running[@]} >= jobs )); do reap; done
  (run $job) &
  running[$!]=$job
done
while (( ${#running[@]} > 0 )); do reap; done
echo "   runs ended in $((SECONDS - began)) s; ${#failed[@]} of ${#list[@]} failed"
for job in "${failed[@]}"; do
  echo "FAIL [$job]:"; tail -n 15 "$root/runs/${job// /-}.log" | sed 's/^/  /'
done

# What the runs left: their servers' files, their processes, their TMPDIR.
left=()
started=0
while read -r n p; do
  started=$((started + 1))
  [[ "$(lock_of "$n")" == "$p" ]] && left+=("/tmp/.X$n-lock of server $p$(kill -0 "$p" 2>/dev/null && echo ', which still runs')")
  [[ "$(lock_owner "/tmp/.tX$n-lock")" == "$p" ]] && left+=("/tmp/.tX$n-lock of server $p")
  # A socket file with no lock and no server is left over; one beside
  # another server's lock is that server's.
  [[ -e /tmp/.X11-unix/X$n && ! -e /tmp/.X$n-lock && -z "$(path_sockets "$n")" ]] && left+=("/tmp/.X11-unix/X$n")
done < <(sort -u "$log" 2>/dev/null)
(( started > runs + desktop_runs - 1 )) || fail "the runs logged only $started servers"
for f in /proc/[0-9]*/environ; do
  grep -qzx "REPEAT_RUN_TAG=$tag" "$f" 2>/dev/null || continue
  p=${f#/proc/}; p=${p%/environ}
  left+=("process $p ($(tr '\0' ' ' 2>/dev/null <"/proc/$p/cmdline")), still running")
  tagged+=("$p")
done
while read -r f; do left+=("$f"); done < <(find "$tmp" -mindepth 1 -maxdepth 1)
# How many of the stale displays the runs took over (only a figure: scripts
# that run beside this one on the range may take them first, or free lower
# numbers; the stale displays above show the taking over itself).
taken=$(while read -r n _; do [[ -n "${prefilled[$n]:-}" ]] && echo "$n"; done <"$log" | sort -u | wc -l)
# Failed runs as much as passed ones must leave nothing.
if (( ${#left[@]} > 0 )); then
  printf '  left: %s\n' "${left[@]}" >&2
  fail "the runs left ${#left[@]} things behind$( (( ${#failed[@]} )) && echo ", and ${#failed[@]} of ${#list[@]} failed")"
fi
echo "ok [what the runs left]: $started servers started and none left anything; the runs took over $taken of the ${#prefilled[@]} stale displays"
(( ${#failed[@]} == 0 )) || fail "${#failed[@]} of ${#list[@]} runs failed"
echo "ok [$case_name]: all ${#list[@]} passed"
rm -rf "$root/runs" "$tmp" "$log"
echo "PASS"

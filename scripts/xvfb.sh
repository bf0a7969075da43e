# Sourced by the test and bench scripts.
# start_xvfb FIRST LAST: starts an Xvfb on the first free display number in
# FIRST..LAST (see display_is_free), sets xvfb_pid and exports DISPLAY;
# fails when none starts.
# XVFB_RANGE="FIRST LAST" in the environment overrides every caller's range,
# for a developer who shares the machine and has been given displays of
# their own. XVFB_DEPTH gives the screen's depth in bits (default 24);
# XVFB_ARGS, more arguments for the server (-extension MIT-SHM, say, for a
# server without shared memory, as a remote display is).
#
# Tests run on a display of their own whatever DISPLAY says: keys they send
# and windows they open must neither reach nor come from the desktop (a
# window manager, say, takes Alt+F4). RORUVIR_REAL_DISPLAY=1 runs them on
# $DISPLAY instead; use_own_display does the choosing.

# --- X servers where no other program sees them -------------------------------
# An X server's files are its lock (/tmp/.XN-lock) and its sockets: a file,
# /tmp/.X11-unix/XN, and an abstract socket of the same name, which belongs
# to the network namespace, not to any folder. Two test runs that share
# these meet: one takes the other's display, or finds a number it expected
# free taken. private_x COMMAND... runs COMMAND in namespaces of its own: a
# mount namespace with a /tmp of its own (an empty tmpfs, with the folders of
# the machine's /tmp that COMMAND names, its working folder and this project
# bound back in), a network namespace (abstract sockets of its own), an IPC
# namespace (shared memory of its own), a /var/lib/xkb of its own (where a
# server run as root writes its keymap) and a process namespace, whose first
# process is killed when private_x is, and every other with it. So nothing
# COMMAND's X servers make, or a test fakes, reaches the machine's /tmp or
# outlives it, however it ends. A plain user gets the namespaces through a
# user namespace and is then mapped back to itself, so that COMMAND sees its
# own user id. Where the machine gives no namespaces, private_x says so and
# runs COMMAND among the machine's own X files, as it stands.
# RORUVIR_PRIVATE_X: "yes" inside, "no" where COMMAND runs among the
# machine's; RORUVIR_SHARE_X=1 runs COMMAND in the caller's namespaces (the
# runs of a test that checks what they leave there).
xvfb_project=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The first process of the namespaces: makes their mounts private (all at
# once, or in a chroot, whose root is no mount point, /tmp and /proc each),
# mounts the process namespace's /proc and the new /tmp, and runs the
# command in the foreground, so that a signal to the process group reaches
# it as before. Its arguments: the user and group to map back to ("" for
# none), the folders to bind back, "--", the command.
xvfb_private_inside='
  set -e
  uid=$1 gid=$2; shift 2
  keep=(); while [[ $1 != -- ]]; do keep+=("$1"); shift; done; shift
  if mount --make-rprivate / 2>/dev/null; then
    # A server run as root compiles its keymap into /var/lib/xkb, in a file
    # named after its display number, which servers in other namespaces
    # have too: two at once would take each other'"'"'s.
    [[ -d /var/lib/xkb ]] && mount -t tmpfs -o mode=755,nosuid,nodev tmpfs /var/lib/xkb
  else
    # Mounts whose propagation cannot be changed here would carry ours back.
    # Such a root keeps /var/lib/xkb as it is, shared with the servers of
    # other namespaces: start_xvfb starts them there one at a time.
    mountpoint -q /tmp && mountpoint -q /proc || { echo "no private /tmp in this root: /tmp or /proc is no mount point of its own" >&2; exit 97; }
    mount --make-rprivate /tmp && mount --make-rprivate /proc
    export RORUVIR_SHARED_XKB=yes
  fi
  mount -t proc -o nosuid,nodev,noexec proc /proc
  # Each folder to keep is held open, to be found again under the new /tmp.
  fds=(); for d in "${keep[@]}"; do exec {fd}<"/tmp/$d"; fds+=("$fd"); done
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp
  for i in "${!keep[@]}"; do
    mkdir "/tmp/${keep[i]}" && mount --no-canonicalize --bind "/proc/self/fd/${fds[i]}" "/tmp/${keep[i]}"
    eval "exec ${fds[i]}<&-"
  done
  set +e
  export RORUVIR_PRIVATE_X=yes
  if [[ -n $uid ]]; then unshare --user --map-user="$uid" --map-group="$gid" -- "$@"; else "$@"; fi
'
# xvfb_private_command: sets xvfb_private to the command line that runs
# what follows it in namespaces of its own, or to nothing (with the reason
# in xvfb_private_why) where the machine gives none. The arguments, the
# command to come, name folders to bind back.
xvfb_private_command() {
  local p top keep=() seen=" " opts=(--mount --net --ipc --pid --fork --kill-child --propagation unchanged) map=("" "")
  xvfb_private=() xvfb_private_why=
  command -v unshare >/dev/null || { xvfb_private_why="unshare is not installed"; return 1; }
  if (( EUID != 0 )); then opts=(--user --map-root-user "${opts[@]}"); map=("$(id -u)" "$(id -g)"); fi
  # The folders of the machine's /tmp that the command needs: its working
  # folder, the project, TMPDIR, LD_LIBRARY_PATH's and whatever its
  # arguments name.
  local libs=()
  IFS=: read -ra libs <<<"${LD_LIBRARY_PATH:-}"
  for p in "$PWD" "$xvfb_project" "${TMPDIR:-}" "${libs[@]}" "$@"; do
    [[ -e $p ]] || continue
    p=$(realpath -m "$p")
    [[ $p == /tmp/?* ]] || continue
    top=${p#/tmp/}; top=${top%%/*}
    [[ -d /tmp/$top && $seen != *" $top "* ]] || continue
    seen+="$top " keep+=("$top")
  done
  local why
  if ! why=$(unshare "${opts[@]}" bash -c "$xvfb_private_inside" private-x "${map[@]}" "${keep[@]}" -- true 2>&1); then
    xvfb_private_why="unshare ${opts[*]}: ${why:-failed}"
    return 1
  fi
  xvfb_private=(unshare "${opts[@]}" bash -c "$xvfb_private_inside" private-x "${map[@]}" "${keep[@]}" --)
}
# Said where the machine gives no namespaces, so that a run shows it.
no_private_x_note() {
  echo "note: no namespaces of its own on this machine ($xvfb_private_why): its X servers run among the machine's, where other programs see them" >&2
}
private_x() {
  if [[ ${RORUVIR_SHARE_X:-} == 1 ]]; then "$@"; return; fi
  if xvfb_private_command "$@"; then "${xvfb_private[@]}" "$@"; return; fi
  no_private_x_note
  RORUVIR_PRIVATE_X=no "$@"
}
# private_x_self SCRIPT ARGS...: at the top of a script that starts X
# servers, runs the script again in private_x (replacing this process, so
# that killing it kills the namespaces), unless this is that run already.
private_x_self() {
  if [[ ${RORUVIR_XVFB_SELF:-} == 1 ]]; then unset RORUVIR_XVFB_SELF; return 0; fi
  [[ ${RORUVIR_SHARE_X:-} == 1 ]] && return 0
  local script
  script=$(realpath "$1"); shift
  if xvfb_private_command "$script" "$@"; then
    exec "${xvfb_private[@]}" env RORUVIR_XVFB_SELF=1 bash "$script" "$@"
  fi
  no_private_x_note
  export RORUVIR_PRIVATE_X=no
}

# Clients reach display N through its abstract socket first, and every
# root on the machine (a package check's chroot, say) shares those, while
# each has its own /tmp: a server of the same number in another root would
# take our clients. abstract_sockets N: the inodes of display N's abstract
# sockets; abstract_is_ours N PID: that there are none or one is PID's.
abstract_sockets() { awk -v p="@/tmp/.X11-unix/X$1" '$8 == p { print $7 }' /proc/net/unix 2>/dev/null; }
# holds_socket PID INODE: process PID has the socket INODE open. Read link by
# link: an fd closed under `ls -l` makes it fail, and a server starting up
# opens and closes many, so a pipe from it fails now and then under pipefail.
holds_socket() {
  local fd
  for fd in "/proc/$1/fd/"*; do
    [[ "$(readlink "$fd" 2>/dev/null)" == "socket:[$2]" ]] && return 0
  done
  return 1
}
abstract_is_ours() {
  local inodes inode
  inodes=$(abstract_sockets "$1")
  [[ -z "$inodes" ]] && return 0
  for inode in $inodes; do
    holds_socket "$2" "$inode" && return 0
  done
  return 1
}

# A display left by a server that did not end in order (killed outright, or
# a machine that went down) keeps its lock, /tmp/.XN-lock, and its socket,
# /tmp/.X11-unix/XN. The X server takes such a number over when the lock
# names a process that no longer runs, and so does start_xvfb.
# lock_is_stale FILE: FILE names, padded with spaces, a process id that no
# process has now; an empty or garbled lock, or one whose process runs (or
# is only not ours to signal: EPERM), is not stale.
lock_owner() { tr -d ' \n' 2>/dev/null <"$1"; }   # the lock FILE's content, unpadded
lock_is_stale() {
  local owner
  owner=$(lock_owner "$1") || return 1
  [[ "$owner" =~ ^[1-9][0-9]{0,6}$ ]] || return 1
  perl -e 'exit(!kill(0, $ARGV[0]) && $!{ESRCH} ? 0 : 1)' "$owner"
}
# path_sockets N: the inodes of the sockets bound to display N's socket file,
# which only a running server has.
path_sockets() { awk -v p="/tmp/.X11-unix/X$1" '$8 == p { print $7 }' /proc/net/unix 2>/dev/null; }
# display_is_free N: no server has display N, in this root or another: no
# socket of it is bound, and its lock, and its lock in the making (.tX, left
# by a server killed while it locked), are absent or stale. A socket file
# without a lock is passed over: whose it is cannot be told (a server in
# another namespace that shares /tmp/.X11-unix, say).
display_is_free() {
  local n=$1
  [[ -z "$(abstract_sockets "$n")" && -z "$(path_sockets "$n")" ]] || return 1
  if [[ -e /tmp/.tX$n-lock ]]; then lock_is_stale "/tmp/.tX$n-lock" || return 1; fi
  if [[ -e /tmp/.X$n-lock ]]; then lock_is_stale "/tmp/.X$n-lock" || return 1
  elif [[ -e /tmp/.X11-unix/X$n ]]; then return 1
  fi
  return 0
}
# serves PID N: process PID holds a bound socket of display N.
serves() {
  local inode
  for inode in $(path_sockets "$2"); do
    holds_socket "$1" "$inode" && return 0
  done
  return 1
}

# remove_dead_server_files PID: the lock and socket file of a display whose
# lock names PID, once PID no longer runs: what a server killed outright
# leaves. The socket file goes first, while the lock still keeps the number
# from others, and only when no socket is bound to it.
remove_dead_server_files() {
  local lock n
  [[ -n "$1" ]] || return 0
  for lock in /tmp/.X*-lock; do
    [[ "$(lock_owner "$lock")" == "$1" ]] && lock_is_stale "$lock" || continue
    n=${lock#/tmp/.X}; n=${n%-lock}
    [[ -z "$(path_sockets "$n")" ]] && rm -f "/tmp/.X11-unix/X$n"
    [[ "$(lock_owner "$lock")" == "$1" ]] && rm -f "$lock"
  done
}

# stop_processes PID...: ends each with SIGTERM, on which an X server removes
# its lock and socket and a window manager lets go of the display; one that
# still runs after 10 s is killed outright, and a server so killed has its
# files removed. Empty arguments are skipped.
stop_processes() {
  local p left
  for p in "$@"; do [[ -n "$p" ]] && kill -TERM "$p" 2>/dev/null; done
  for _ in $(seq 100); do
    left=
    for p in "$@"; do [[ -n "$p" ]] && kill -0 "$p" 2>/dev/null && left=yes; done
    [[ -z "$left" ]] && break
    sleep 0.1
  done
  for p in "$@"; do
    [[ -n "$p" ]] || continue
    if kill -0 "$p" 2>/dev/null; then
      kill -KILL "$p" 2>/dev/null
      wait "$p" 2>/dev/null
      remove_dead_server_files "$p"
    fi
    wait "$p" 2>/dev/null
  done
  return 0
}

start_xvfb() {
  local n first=$1 last=$2 tries xkb_lock xkb_dir=/dev/null shared_xkb=
  # A server run as root compiles its keymap into /var/lib/xkb under its
  # display number, after it binds its socket and before it answers; where
  # that folder is shared with servers of the same numbers in other
  # namespaces (see private_x), one starts at a time, under a lock on the
  # folder, until it answers.
  [[ ${RORUVIR_SHARED_XKB:-} == yes && -d /var/lib/xkb && $EUID == 0 ]] && command -v xdpyinfo >/dev/null &&
    shared_xkb=yes xkb_dir=/var/lib/xkb
  xvfb_up() { serves "$xvfb_pid" "$n" && { [[ -z $shared_xkb ]] || xdpyinfo -display ":$n" >/dev/null 2>&1; }; }
  if [[ -n "${XVFB_RANGE:-}" ]]; then read -r first last <<<"$XVFB_RANGE"; fi
  for n in $(seq "$first" "$last"); do
    display_is_free "$n" || continue
    # A stale lock in the making holds a server back 6 s before it removes it.
    # Generous, as a start-up with every core busy can take seconds: a
    # server that cannot have the number ends at once, and its wait with it.
    tries=600
    [[ -e /tmp/.tX$n-lock ]] && tries=900
    # -noreset: by default the server resets whenever its last client leaves,
    # and a client that connects just then is refused.
    exec {xkb_lock}<"$xkb_dir"
    [[ -n $shared_xkb ]] && flock "$xkb_lock"
    # shellcheck disable=SC2086 # XVFB_ARGS is words
    Xvfb ":$n" -screen 0 "1024x768x${XVFB_DEPTH:-24}" -nolisten tcp -noreset ${XVFB_ARGS:-} >/dev/null 2>&1 {xkb_lock}<&- &
    xvfb_pid=$!
    # XVFB_LOG: a file that gets "N PID" for every server started, for a
    # check of what the servers leave.
    [[ -n "${XVFB_LOG:-}" ]] && echo "$n $xvfb_pid" >>"$XVFB_LOG"
    # Ready once its socket is bound (a stale socket file may be there before).
    for (( ; tries > 0; tries-- )); do
      xvfb_up && break
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    exec {xkb_lock}<&-
    # Another script may have taken the same number a moment earlier: the
    # display is ours only when its lock names our server.
    if serves "$xvfb_pid" "$n" && [[ -e /tmp/.X11-unix/X$n ]] &&
       [[ "$(lock_owner "/tmp/.X$n-lock")" == "$xvfb_pid" ]] && abstract_is_ours "$n" "$xvfb_pid"; then
      export DISPLAY=":$n"
      return 0
    fi
    stop_processes "$xvfb_pid"
    xvfb_pid=
  done
  return 1
}

# use_own_display FIRST LAST: an Xvfb of our own (see start_xvfb), unless
# RORUVIR_REAL_DISPLAY=1 and DISPLAY is set. Prints which display is used.
use_own_display() {
  if [[ "${RORUVIR_REAL_DISPLAY:-}" == 1 ]]; then
    [[ -n "${DISPLAY:-}" ]] || { echo "error: RORUVIR_REAL_DISPLAY=1 but DISPLAY is not set" >&2; return 1; }
    echo "Using DISPLAY=$DISPLAY (RORUVIR_REAL_DISPLAY=1)"
    return 0
  fi
  start_xvfb "$1" "$2" || { echo "error: could not start an Xvfb on any display in $1..$2" >&2; return 1; }
}

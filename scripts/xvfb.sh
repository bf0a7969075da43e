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
# Clients reach display N through its abstract socket first, and every
# root on the machine (a package check's chroot, say) shares those, while
# each has its own /tmp: a server of the same number in another root would
# take our clients. abstract_sockets N: the inodes of display N's abstract
# sockets; abstract_is_ours N PID: that there are none or one is PID's.
abstract_sockets() { awk -v p="@/tmp/.X11-unix/X$1" '$8 == p { print $7 }' /proc/net/unix 2>/dev/null; }
abstract_is_ours() {
  local inodes inode
  inodes=$(abstract_sockets "$1")
  [[ -z "$inodes" ]] && return 0
  for inode in $inodes; do
    ls -l "/proc/$2/fd" 2>/dev/null | grep -qF "socket:[$inode]" && return 0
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
    ls -l "/proc/$1/fd" 2>/dev/null | grep -qF "socket:[$inode]" && return 0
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
  local n first=$1 last=$2 tries
  if [[ -n "${XVFB_RANGE:-}" ]]; then read -r first last <<<"$XVFB_RANGE"; fi
  for n in $(seq "$first" "$last"); do
    display_is_free "$n" || continue
    # A stale lock in the making holds a server back 6 s before it removes it.
    tries=100
    [[ -e /tmp/.tX$n-lock ]] && tries=200
    # -noreset: by default the server resets whenever its last client leaves,
    # and a client that connects just then is refused.
    # shellcheck disable=SC2086 # XVFB_ARGS is words
    Xvfb ":$n" -screen 0 "1024x768x${XVFB_DEPTH:-24}" -nolisten tcp -noreset ${XVFB_ARGS:-} >/dev/null 2>&1 &
    xvfb_pid=$!
    # XVFB_LOG: a file that gets "N PID" for every server started, for a
    # check of what the servers leave.
    [[ -n "${XVFB_LOG:-}" ]] && echo "$n $xvfb_pid" >>"$XVFB_LOG"
    # Ready once its socket is bound (a stale socket file may be there before).
    for (( ; tries > 0; tries-- )); do
      serves "$xvfb_pid" "$n" && break
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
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

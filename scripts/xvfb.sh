# Sourced by the test and bench scripts.
# start_xvfb FIRST LAST: starts an Xvfb on the first free display number in
# FIRST..LAST, sets xvfb_pid and exports DISPLAY; fails when none starts.
# XVFB_RANGE="FIRST LAST" in the environment overrides every caller's range,
# for a developer who shares the machine and has been given displays of
# their own. XVFB_DEPTH gives the screen's depth in bits (default 24).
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

start_xvfb() {
  local n first=$1 last=$2
  if [[ -n "${XVFB_RANGE:-}" ]]; then read -r first last <<<"$XVFB_RANGE"; fi
  for n in $(seq "$first" "$last"); do
    # A lock in the making (.tX) left by a server killed while it locked
    # makes every later server there wait longer than we do: pass it over.
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock || -e /tmp/.tX$n-lock ]] && continue
    [[ -n "$(abstract_sockets "$n")" ]] && continue
    # -noreset: by default the server resets whenever its last client leaves,
    # and a client that connects just then is refused.
    Xvfb ":$n" -screen 0 "1024x768x${XVFB_DEPTH:-24}" -nolisten tcp -noreset >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do
      [[ -e /tmp/.X11-unix/X$n ]] && break
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    # Another script may have taken the same number a moment earlier: the
    # display is ours only when its lock names our server.
    if kill -0 "$xvfb_pid" 2>/dev/null && [[ -e /tmp/.X11-unix/X$n ]] &&
       [[ "$(tr -d ' ' </tmp/.X$n-lock 2>/dev/null)" == "$xvfb_pid" ]] && abstract_is_ours "$n" "$xvfb_pid"; then
      export DISPLAY=":$n"
      return 0
    fi
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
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

# Sourced by the test and bench scripts.
# start_xvfb FIRST LAST: starts an Xvfb on the first free display number in
# FIRST..LAST, sets xvfb_pid and exports DISPLAY; fails when none starts.
start_xvfb() {
  local n
  for n in $(seq "$1" "$2"); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    # -noreset: by default the server resets whenever its last client leaves,
    # and a client that connects just then is refused.
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp -noreset >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$n ]] && break; sleep 0.1; done
    if kill -0 "$xvfb_pid" 2>/dev/null && [[ -e /tmp/.X11-unix/X$n ]]; then
      export DISPLAY=":$n"
      return 0
    fi
    xvfb_pid=
  done
  return 1
}

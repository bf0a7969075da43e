#!/usr/bin/env bash
# own_display.sh COMMAND...: runs COMMAND on an Xvfb of its own, for a test
# that moves the pointer, gives the keyboard to a window or changes the
# server's settings, which would disturb every other test on a shared one.
set -uo pipefail
source "$(dirname "$(realpath "$0")")/../scripts/xvfb.sh"
private_x_self "$0" "$@"   # its X servers where no other program sees them
xvfb_pid=
trap 'stop_processes "$xvfb_pid"; wait 2>/dev/null' EXIT
trap 'exit 129' HUP; trap 'exit 130' INT; trap 'exit 143' TERM   # clean up then too
start_xvfb "${OWN_DISPLAY_FIRST:-300}" "${OWN_DISPLAY_LAST:-349}" || { echo "FAIL: could not start an Xvfb" >&2; exit 1; }
"$@"

# Sourced by the end-to-end scripts: the helpers they all need.

# rgb R G B: a palette colour (6-bit components) as ImageMagick names the
# 8-bit colour the window shows, widened the way the graphics library does.
rgb() { printf 'srgb(%d,%d,%d)' $(( $1*4 + $1/16 )) $(( $2*4 + $2/16 )) $(( $3*4 + $3/16 )); }

# poll SECONDS COMMAND...: runs COMMAND until it succeeds or SECONDS (a
# fraction allowed) run out; fails then.
poll() {
  local deadline=$(( $(date +%s%N) + $(awk -v s="$1" 'BEGIN { printf "%d", s * 1e9 }') ))
  shift
  until "$@"; do
    (( $(date +%s%N) < deadline )) || return 1
    sleep 0.02
  done
}

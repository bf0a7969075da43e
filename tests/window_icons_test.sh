#!/usr/bin/env bash
# The window's icons that are compiled into the game are the SVG icon's
# drawing at each size: drawn afresh, each matches its committed picture
# (within a little, for another release's renderer), and there is one for
# every size. After a change to the SVG, scripts/make-window-icons.sh draws
# them again.
# Usage: window_icons_test.sh (run in a folder of its own)
set -uo pipefail
source_dir=$(realpath "$(dirname "$(realpath "$0")")/..")
for tool in rsvg-convert compare; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done
failed=
for size in 16 24 32 48 64 128 256; do
  committed=$source_dir/packaging/window-icons/roruvir-$size.png
  [[ -f $committed ]] || { echo "FAIL: no icon of $size px ($committed)" >&2; failed=yes; continue; }
  rsvg-convert --width="$size" --height="$size" --output="fresh-$size.png" "$source_dir/packaging/roruvir.svg" ||
    { echo "FAIL: rsvg-convert could not draw the icon at $size px" >&2; failed=yes; continue; }
  # AE: the pixels that differ by more than the fuzz, the alpha channel included.
  differ=$(compare -metric AE -fuzz 3% "$committed" "fresh-$size.png" null: 2>&1)
  if [[ $differ != 0 ]]; then
    echo "FAIL: the $size px icon is not the SVG's drawing ($differ pixels differ; run scripts/make-window-icons.sh)" >&2
    failed=yes
  else
    echo "ok: $size px"
  fi
done
[[ -z $failed ]] && echo PASS
[[ -z $failed ]]

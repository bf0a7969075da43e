#!/usr/bin/env bash
# Draws the window's icons, packaging/window-icons/roruvir-N.png, from the
# game's icon (packaging/roruvir.svg) at every size a desktop asks for. Run
# it after changing the SVG and commit the pictures: the build compiles them
# into the game, so building needs no SVG renderer (tests/window_icons_test.sh
# fails while they are out of date). Needs rsvg-convert (librsvg2-bin).
set -euo pipefail
cd "$(dirname "$(realpath "$0")")/.."
command -v rsvg-convert >/dev/null || { echo "error: rsvg-convert is not installed (apt install librsvg2-bin)" >&2; exit 1; }
for size in 16 24 32 48 64 128 256; do
  rsvg-convert --width="$size" --height="$size" --output="packaging/window-icons/roruvir-$size.png" packaging/roruvir.svg
done

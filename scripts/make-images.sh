#!/usr/bin/env bash
# Redraws app/images/quillmere64x64.png and app/images/download.png from scripts/make_images.cpp.
# Needs the Qt 6 development packages (scripts/setup); runs without a display.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

g++ -std=c++17 -O1 -fPIC -Wall -Wextra -o "$work/make_images" "$root/scripts/make_images.cpp" \
    $(pkg-config --cflags --libs Qt6Gui)
QT_QPA_PLATFORM=offscreen "$work/make_images" "$root/app/images"
echo "written: $root/app/images/quillmere64x64.png $root/app/images/download.png"

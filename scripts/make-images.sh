#!/usr/bin/env bash
# Renders the program's PNG images from their SVG sources in app/images:
#   quillmere.svg -> quillmereNxN.png for every icon size (the embedded logo and the installed
#                    hicolor icons; quillmere64x64.png is the one the dialog headers show)
#   download.svg  -> download.png (36 x 36) and download72x72.png (the same at twice the scale)
# Needs rsvg-convert (scripts/setup); runs without a display.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
images="$root/app/images"

for size in 16 22 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" -o "$images/quillmere${size}x${size}.png" "$images/quillmere.svg"
done
rsvg-convert -w 36 -h 36 -o "$images/download.png" "$images/download.svg"
rsvg-convert -w 72 -h 72 -o "$images/download72x72.png" "$images/download.svg"
echo "written: the logo at 16 to 256 pixels and the download symbol at 36 and 72 pixels in $images"

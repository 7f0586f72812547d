#!/usr/bin/env bash
# Draws the program icons from halvoro.svg: 32x32.png and 128x128.png, and icon.ico with
# 32-bit images of 16, 24, 32, 48, 64 and 256 pixels. Run after changing the drawing and
# commit the results (the build embeds them, it does not draw them).
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for size in 16 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" halvoro.svg -o "$tmp/$size.png"
done
cp "$tmp/32.png" 32x32.png
cp "$tmp/128.png" 128x128.png
convert "$tmp"/16.png "$tmp"/24.png "$tmp"/32.png "$tmp"/48.png "$tmp"/64.png "$tmp"/256.png icon.ico

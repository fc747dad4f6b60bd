#!/bin/sh
# Regenerates the two tray icons (run once by hand; the PNGs are committed and embedded
# into the program at build time). 128x128 RGBA, every pixel black, the shape in the
# alpha channel: a shield with "KV" cut out. protected.png is fully opaque;
# not-protected.png keeps the rim opaque and fades the inner field to alpha 86.
# Needs ImageMagick 6 and the DejaVu fonts.
set -e
cd "$(dirname "$0")"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
F=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
SHIELD="path 'M 64,6 L 114,22 L 114,60 C 114,92 92,112 64,123 C 36,112 14,92 14,60 L 14,22 Z'"
INNER="path 'M 64,17 L 104,30 L 104,60 C 104,86 86,103 64,112 C 42,103 24,86 24,60 L 24,30 Z'"
# The mask is white where the icon is opaque.
convert -size 128x128 xc:black -fill white -draw "$SHIELD" \
  -font $F -pointsize 50 -fill black -gravity center -annotate +0-2 KV "$TMP/on.png"
convert -size 128x128 xc:black -fill white -draw "$SHIELD" -fill 'gray(86)' -draw "$INNER" \
  -font $F -pointsize 50 -fill black -gravity center -annotate +0-2 KV "$TMP/off.png"
convert "$TMP/on.png" -alpha off -background black -alpha shape -strip PNG32:protected.png
convert "$TMP/off.png" -alpha off -background black -alpha shape -strip PNG32:not-protected.png

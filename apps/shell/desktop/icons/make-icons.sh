#!/bin/sh
# Regenerates the tray icons (run by hand; the files are committed and embedded into the
# program at build time). Needs ImageMagick 6 and the DejaVu fonts.
#
# protected-<size>.png and not-protected-<size>.png, for the sizes a panel asks for:
# a shield, drawn for each size (a "KV" monogram cut out from 32 px up; below that the
# letters would be a smudge). Protected: the whole shield opaque, in blue. Not
# protected: a grey rim, its inner field faded to alpha 86. Both sit inside a light
# edge, so that the shape reads on a dark panel as well as on a light one.
#
# kestrelon-protected-symbolic.svg and kestrelon-not-protected-symbolic.svg: the same
# two states as single-colour symbolic icons, which a tray host recolours to suit its
# panel (the agent points its tray at them when it can).
set -e
cd "$(dirname "$0")"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
F=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
ON='#2563d0'
OFF='#6b7280'
EDGE='#f4f6fb'

# The shield's outline for an image of $1 pixels, inset by $2 pixels, as an MVG path.
shield() {
  awk -v s="$1" -v i="$2" 'BEGIN {
    l = 0.09 * s + i; r = s - l; t = 0.03 * s + i * 1.15; b = s - 0.035 * s - i * 1.3
    sh = t + 0.13 * s; mid = 0.47 * s; c = s / 2
    printf "path '\''M %.2f,%.2f L %.2f,%.2f L %.2f,%.2f C %.2f,%.2f %.2f,%.2f %.2f,%.2f", c, t, r, sh, r, mid,
      r, mid + 0.26 * s, c + 0.2 * s, b - 0.07 * s, c, b
    printf " C %.2f,%.2f %.2f,%.2f %.2f,%.2f L %.2f,%.2f Z'\''", c - 0.2 * s, b - 0.07 * s, l, mid + 0.26 * s, l, mid,
      l, sh
  }'
}

icon() {
  size=$1
  edge=$(awk -v s="$size" 'BEGIN { e = s / 20; if (e < 1) e = 1; printf "%.2f", e }')
  rim=$(awk -v s="$size" -v e="$edge" 'BEGIN { r = s / 9; if (r < 2) r = 2; printf "%.2f", e + r }')
  outer=$(shield "$size" 0)
  body=$(shield "$size" "$edge")
  inner=$(shield "$size" "$rim")
  letters=""
  if [ "$size" -ge 32 ]; then
    pt=$(awk -v s="$size" 'BEGIN { printf "%.1f", s * 0.39 }')
    dy=$(awk -v s="$size" 'BEGIN { printf "%+.0f", -s / 64 }')
    letters="-font $F -pointsize $pt -gravity center"
  fi
  for state in on off; do
    if [ $state = on ]; then colour=$ON; else colour=$OFF; fi
    # Colours: the edge, and the body inside it.
    convert -size ${size}x${size} xc:"$EDGE" -fill "$colour" -draw "$body" "$TMP/rgb.png"
    # Opacity: the whole shield, a faded field when off, the letters cut out.
    if [ $state = on ]; then
      convert -size ${size}x${size} xc:black -fill white -draw "$outer" "$TMP/mask.png"
    else
      convert -size ${size}x${size} xc:black -fill white -draw "$outer" -fill 'gray(86)' -draw "$inner" "$TMP/mask.png"
    fi
    if [ -n "$letters" ]; then
      # shellcheck disable=SC2086
      convert "$TMP/mask.png" $letters -fill black -annotate +0$dy KV "$TMP/mask.png"
    fi
    if [ $state = on ]; then name=protected; else name=not-protected; fi
    convert "$TMP/rgb.png" "$TMP/mask.png" -alpha off -compose CopyOpacity -composite -strip \
      PNG32:"$name-$size.png"
  done
}

for size in 16 22 24 32 48 128; do icon $size; done

# The symbolic icons, on the 16-unit grid symbolic icons are drawn on. A host recolours
# every shape; the opacity of the faded field stays.
OUTER='M 8,0.6 L 14.6,2.6 L 14.6,7.6 C 14.6,11.6 11.6,14.3 8,15.5 C 4.4,14.3 1.4,11.6 1.4,7.6 L 1.4,2.6 Z'
INNER='M 8,2.9 L 12.4,4.25 L 12.4,7.6 C 12.4,10.3 10.5,12.2 8,13.15 C 5.5,12.2 3.6,10.3 3.6,7.6 L 3.6,4.25 Z'
cat >kestrelon-protected-symbolic.svg <<EOF
<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">
  <path fill="#2e3436" d="$OUTER"/>
</svg>
EOF
cat >kestrelon-not-protected-symbolic.svg <<EOF
<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">
  <path fill="#2e3436" fill-rule="evenodd" d="$OUTER $INNER"/>
  <path fill="#2e3436" opacity="0.34" d="$INNER"/>
</svg>
EOF

#!/usr/bin/env bash
# Draws the punch clock's pictures with ImageMagick (run by hand; the results are committed
# beside this script).
set -euo pipefail
cd "$(dirname "$0")"
FONT=/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc

# Placeholder of the finger image, 87 x 78: ridges of a finger on a light card.
convert -size 87x78 xc:'#f7f6f4' -fill none -stroke '#9fb6cf' -strokewidth 2 \
    -draw 'ellipse 43,36 8,11 0,360' -draw 'ellipse 43,36 14,18 200,340' \
    -draw 'ellipse 43,36 20,25 190,350' -draw 'ellipse 43,36 26,31 200,340' \
    -draw 'arc 29,40 57,64 20,160' \
    -stroke none -fill '#7d93ab' -font "$FONT" -pointsize 10 -annotate +23+71 '请按手指' \
    kq_finger.png

# Match mark, 50 x 50.
convert -size 50x50 xc:none -fill '#2e9d4a' -draw 'circle 25,25 25,2' \
    -fill none -stroke '#ffffff' -strokewidth 6 -draw 'polyline 13,26 21,34 37,16' \
    kq_ok.png

# No-match mark, 50 x 50.
convert -size 50x50 xc:none -fill '#d64541' -draw 'circle 25,25 25,2' \
    -stroke '#ffffff' -strokewidth 6 -draw 'line 16,16 34,34' -draw 'line 34,16 16,34' \
    kq_err.png

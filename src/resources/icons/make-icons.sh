#!/usr/bin/env bash
# Draws the program's icon (logo.ico, logo.png for the desktop entry) and the load-error
# picture (Error.gif) with ImageMagick. The results are kept in the repository; run this
# only to change them.
set -euo pipefail
cd "$(dirname "$0")"
font=$(fc-match -f '%{file}' 'Noto Sans CJK SC:style=Bold')
convert -size 256x256 xc:none -fill '#1f6feb' -draw 'roundrectangle 8,8 247,247 40,40' \
    -fill white -font "$font" -pointsize 150 -gravity center -annotate +0+0 '店' \
    -depth 8 -strip logo.png
convert logo.png -define icon:auto-resize=256,64,48,32,16 logo.ico
convert -size 480x200 xc:white -fill '#d03030' -font "$font" -pointsize 34 -gravity center \
    -annotate +0-30 '页面加载失败' -fill '#555555' -pointsize 22 \
    -annotate +0+30 '请检查网络后点击右键"刷新"' -strip Error.gif

#!/usr/bin/env bash
# Draws the fingerprint windows' pictures with ImageMagick (run by hand; the results are
# committed beside this script).
set -euo pipefail
cd "$(dirname "$0")"
FONT=/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc
BOLD=/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc

# Enrollment background, 600 x 370: soft blue with a card behind the finger image and
# the step picture.
convert -size 600x370 gradient:'#eaf2fb'-'#c9dcf2' \
    -fill '#ffffff' -stroke '#a9c3e3' -strokewidth 2 -draw 'roundrectangle 56,46 272,304 14,14' \
    -fill '#ffffff' -stroke '#a9c3e3' -draw 'roundrectangle 330,60 518,300 14,14' \
    -stroke none -fill '#2b5d93' -font "$BOLD" -pointsize 18 -annotate +366+250 '登记进度' \
    -fill '#4a6f96' -font "$FONT" -pointsize 13 \
    -annotate +300+336 '请将同一手指平放在指纹仪上，连续按压三次' \
    -quality 85 finger_bg.jpg

# Frame drawn over the live finger image, 186 x 228.
convert -size 186x228 xc:none -fill none -stroke '#2b5d93' -strokewidth 4 \
    -draw 'roundrectangle 2,2 183,225 16,16' \
    -stroke '#5aa0e6' -strokewidth 2 \
    -draw 'line 14,20 40,20' -draw 'line 14,20 14,46' \
    -draw 'line 146,20 172,20' -draw 'line 172,20 172,46' \
    -draw 'line 14,208 40,208' -draw 'line 14,182 14,208' \
    -draw 'line 146,208 172,208' -draw 'line 172,182 172,208' \
    finger_frame.png

# Success mark, 121 x 145.
convert -size 121x145 xc:none -fill '#2e9d4a' -stroke '#ffffff' -strokewidth 4 \
    -draw 'circle 60,64 60,10' -fill none -stroke '#ffffff' -strokewidth 10 \
    -fill none -draw 'polyline 34,66 54,86 88,44' \
    -stroke none -fill '#2e9d4a' -font "$BOLD" -pointsize 18 -annotate +25+140 '登记成功' \
    finger_ok.png

# No-match mark, 121 x 145.
convert -size 121x145 xc:none -fill '#d23c3c' -stroke '#ffffff' -strokewidth 4 \
    -draw 'circle 60,64 60,10' -stroke '#ffffff' -strokewidth 10 \
    -draw 'line 40,44 80,84' -draw 'line 80,44 40,84' \
    -stroke none -fill '#d23c3c' -font "$BOLD" -pointsize 18 -annotate +25+140 '比对失败' \
    finger_err.png

# Step pictures, 112 x 112: three dots, n of them filled after press n.
for n in 0 1 2 3; do
    args=()
    for i in 1 2 3; do
        x=$((16 + (i - 1) * 30))
        if [ "$i" -le "$n" ]; then fill='#2e9d4a'; else fill='#dfe8f3'; fi
        args+=(-fill "$fill" -stroke '#8fb0d6' -strokewidth 2 -draw "circle $((x + 10)),82 $((x + 10)),71")
    done
    if [ "$n" = 0 ]; then label='请按手指'; else label="第${n}次"; fi
    convert -size 112x112 xc:'#ffffff' -fill '#eaf2fb' -stroke '#a9c3e3' -strokewidth 2 \
        -draw 'roundrectangle 1,1 110,110 12,12' "${args[@]}" \
        -stroke none -fill '#2b5d93' -font "$BOLD" -pointsize 18 -gravity north \
        -annotate +0+18 "$label" step$n.png
done

# Verification background, 594 x 370, animated: a light bar sweeps down over the
# right-hand panel while the reader waits for a finger.
frames=()
for f in 0 1 2 3 4 5 6 7; do
    y=$((110 + f * 22))
    convert -size 594x370 gradient:'#edf6ee'-'#cfe5d3' \
        -fill '#ffffff' -stroke '#a6cdb0' -strokewidth 2 -draw 'roundrectangle 55,47 271,305 14,14' \
        -fill '#ffffff' -stroke '#a6cdb0' -draw 'roundrectangle 340,60 550,300 14,14' \
        -stroke none -fill '#bfe3c8' -draw "rectangle 352,$y 538,$((y + 10))" \
        -fill '#2f7a45' -font "$BOLD" -pointsize 18 -annotate +400+92 '指纹比对' \
        -fill '#4f7d5c' -font "$FONT" -pointsize 13 -annotate +318+336 '请将手指平放在指纹仪上' \
        frame$f.gif
    frames+=(frame$f.gif)
done
convert -delay 15 -loop 0 "${frames[@]}" -layers Optimize fingerver_bg.gif
rm -f "${frames[@]}"

#!/usr/bin/env bash
# Records the punch clock's announcement kq.wav (run by hand; the result is committed beside
# this script): "打卡成功" spoken by espeak-ng's Mandarin voice, made a 16-bit mono 22.05 kHz
# PCM WAV with sox (levelled, a short silence before and after).
set -euo pipefail
cd "$(dirname "$0")"
raw=$(mktemp --suffix=.wav)
trap 'rm -f "$raw"' EXIT
espeak-ng -v cmn -s 150 -p 55 -w "$raw" "打卡成功"
sox "$raw" -r 22050 -c 1 -b 16 -e signed-integer kq.wav \
    norm -1 pad 0.05 0.15

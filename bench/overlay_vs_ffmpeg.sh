#!/usr/bin/env bash
# The overlay and preview filters next to ffmpeg on the same files: one
# 1080p I420 picture (testsrc2) and a 400 x 200 logo PNG with alpha.
# bench_overlay hands the picture to the channels every frame, paints and
# reads back RGBA; ffmpeg reads the picture as raw video every frame and
# writes RGBA to null:
# - logo: overlay of the PNG at (1480, 40);
# - preview: four inputs scaled to 900 x 480 and overlaid x4 (margin 40).
# Steady-state CPU and real milliseconds per frame of both, min and median
# of alternating runs, and the ratio (bench/vs_ffmpeg_lib.sh).
#   bench/overlay_vs_ffmpeg.sh [cores]   (default 0,1)
set -euo pipefail
case ${1:-} in -h | --help) sed -n 's|^#   \(bench/.*\)|usage: \1|p' "$0" && exit 0 ;; esac
top=$(cd "$(dirname "$0")/.." && pwd)
build=${MIREVO_BUILD_DIR:-$top/build}
cores=${1:-0,1}
. "$top/bench/vs_ffmpeg_lib.sh"
built bench_overlay
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=s=1920x1080 -frames:v 1 -pix_fmt yuv420p \
  -f rawvideo -y "$dir/frame.yuv"
ffmpeg -hide_banner -loglevel error -f lavfi -i "color=c=white@0.5:s=400x200,format=rgba" \
  -vf "drawbox=x=20:y=20:w=360:h=160:color=blue@0.8:t=fill" -frames:v 1 -y "$dir/logo.png"

raw=(-f rawvideo -pix_fmt yuv420p -s 1920x1080 -r 30)
ours() { echo "gbench_steady $build/bench/bench_overlay $1 MIREVO_OVERLAY_BENCH_DIR=$dir"; }
inputs=()
for k in 0 1 2 3 4; do inputs+=(-stream_loop -1 "${raw[@]}" -i "$dir/frame.yuv"); done

echo "== bench_overlay next to ffmpeg"
compare "logo overlay 1080p" "$(ours BM_logo_overlay_1080p)" "overlay" -stream_loop -1 "${raw[@]}" \
  -i "$dir/frame.yuv" -loop 1 -i "$dir/logo.png" -filter_complex "[0][1]overlay=x=1480:y=40" -pix_fmt rgba -f null -
compare "preview of four 1080p" "$(ours BM_preview_four_thumbnails_1080p)" "scale+overlay x4" "${inputs[@]}" \
  -filter_complex "[1]scale=900:480[a];[2]scale=900:480[b];[3]scale=900:480[c];[4]scale=900:480[d];\
[0][a]overlay=40:40[p];[p][b]overlay=980:40[q];[q][c]overlay=40:560[r];[r][d]overlay=980:560" -pix_fmt rgba -f null -
conditions
finish

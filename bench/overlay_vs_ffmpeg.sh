#!/usr/bin/env bash
# The overlay and preview filters next to ffmpeg on the same files: one
# 1080p I420 picture (testsrc2) and a 400 x 200 logo PNG with alpha.
# bench_overlay hands the picture to the channels every frame, paints and
# reads back RGBA; ffmpeg reads the picture as raw video every frame and
# writes RGBA to null:
# - logo: overlay of the PNG at (1480, 40);
# - preview: four inputs scaled to 900 x 480 and overlaid x4 (margin 40).
# Prints real and CPU milliseconds per frame of both; both pinned to the
# same cores.
#   bench/overlay_vs_ffmpeg.sh [cores] [frames]   (default cores: 0,1; frames: 150)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${MIREVO_BUILD_DIR:-$top/build}
cores=${1:-0,1}
frames=${2:-150}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=s=1920x1080 -frames:v 1 -pix_fmt yuv420p \
  -f rawvideo -y "$dir/frame.yuv"
ffmpeg -hide_banner -loglevel error -f lavfi -i "color=c=white@0.5:s=400x200,format=rgba" \
  -vf "drawbox=x=20:y=20:w=360:h=160:color=blue@0.8:t=fill" -frames:v 1 -y "$dir/logo.png"

echo "== bench_overlay (taskset -c $cores)"
MIREVO_OVERLAY_BENCH_DIR=$dir taskset -c "$cores" "$build/bench/bench_overlay" 2>/dev/null | grep '^BM_'

raw=(-f rawvideo -pix_fmt yuv420p -s 1920x1080 -r 30)
run_ffmpeg() { # name, then ffmpeg's inputs and filter arguments
  local name=$1
  shift
  local out u s r
  out=$(taskset -c "$cores" ffmpeg -hide_banner -nostats -benchmark "$@" -frames:v "$frames" \
    -pix_fmt rgba -f null - 2>&1)
  u=$(sed -n 's/.*utime=\([0-9.]*\)s.*/\1/p' <<<"$out")
  s=$(sed -n 's/.*stime=\([0-9.]*\)s.*/\1/p' <<<"$out")
  r=$(sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p' <<<"$out")
  awk -v name="$name" -v u="$u" -v s="$s" -v r="$r" -v n="$frames" 'BEGIN {
    printf "ffmpeg %s: real_ms_per_frame=%.2f cpu_ms_per_frame=%.2f\n", name, 1000 * r / n, 1000 * (u + s) / n }'
}
echo "== ffmpeg (taskset -c $cores)"
run_ffmpeg "overlay logo 1080p" -stream_loop -1 "${raw[@]}" -i "$dir/frame.yuv" -loop 1 -i "$dir/logo.png" \
  -filter_complex "[0][1]overlay=x=1480:y=40"
inputs=()
for k in 0 1 2 3 4; do inputs+=(-stream_loop -1 "${raw[@]}" -i "$dir/frame.yuv"); done
run_ffmpeg "scale+overlay x4 preview 1080p" "${inputs[@]}" -filter_complex \
  "[1]scale=900:480[a];[2]scale=900:480[b];[3]scale=900:480[c];[4]scale=900:480[d];\
[0][a]overlay=40:40[p];[p][b]overlay=980:40[q];[q][c]overlay=40:560[r];[r][d]overlay=980:560"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

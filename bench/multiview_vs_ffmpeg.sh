#!/usr/bin/env bash
# The slot and picture-in-picture multiviews next to ffmpeg on the same
# files: two 1080p I420 pictures (testsrc2 and smptehdbars). bench_multiview
# hands them to the channels every frame, paints the multiview at level 1
# and reads back RGBA; ffmpeg reads both as raw video every frame, scales
# the second to a 0.33 inset, overlays it where the inset sits by default (centre 0.574, -0.537) and writes
# RGBA to null. Prints real and CPU milliseconds per frame of both; both
# pinned to the same cores.
#   bench/multiview_vs_ffmpeg.sh [cores] [frames]   (default cores: 0,1; frames: 150)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${MIREVO_BUILD_DIR:-$top/build}
cores=${1:-0,1}
frames=${2:-150}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=s=1920x1080 -frames:v 1 -pix_fmt yuv420p \
  -f rawvideo -y "$dir/a.yuv"
ffmpeg -hide_banner -loglevel error -f lavfi -i smptehdbars=s=1920x1080 -frames:v 1 -pix_fmt yuv420p \
  -f rawvideo -y "$dir/b.yuv"

echo "== bench_multiview (taskset -c $cores)"
MIREVO_MULTIVIEW_BENCH_DIR=$dir taskset -c "$cores" "$build/bench/bench_multiview" 2>/dev/null | grep '^BM_'

raw=(-f rawvideo -pix_fmt yuv420p -s 1920x1080 -r 30)
out=$(taskset -c "$cores" ffmpeg -hide_banner -nostats -benchmark -stream_loop -1 "${raw[@]}" -i "$dir/a.yuv" \
  -stream_loop -1 "${raw[@]}" -i "$dir/b.yuv" \
  -filter_complex "[1]scale=634:356[i];[0][i]overlay=x=1194:y=652" -frames:v "$frames" \
  -pix_fmt rgba -f null - 2>&1)
u=$(sed -n 's/.*utime=\([0-9.]*\)s.*/\1/p' <<<"$out")
s=$(sed -n 's/.*stime=\([0-9.]*\)s.*/\1/p' <<<"$out")
r=$(sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p' <<<"$out")
echo "== ffmpeg (taskset -c $cores)"
awk -v u="$u" -v s="$s" -v r="$r" -v n="$frames" 'BEGIN {
  printf "ffmpeg scale+overlay 0.33 inset 1080p: real_ms_per_frame=%.2f cpu_ms_per_frame=%.2f\n", 1000 * r / n, 1000 * (u + s) / n }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

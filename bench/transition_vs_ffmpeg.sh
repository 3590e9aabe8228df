#!/usr/bin/env bash
# The transitions next to ffmpeg's xfade on the same files: two 1080p I420
# pictures (testsrc2 and smptehdbars). bench_transition hands both to the
# channels every frame, paints the transition at level 0.5 and reads back
# RGBA; ffmpeg reads both as raw video every frame, runs xfade (fade and
# wipeleft, the whole run inside the transition) and writes RGBA to null.
# Prints real and CPU milliseconds per frame of both; both pinned to the
# same cores.
#   bench/transition_vs_ffmpeg.sh [cores] [frames]   (default cores: 0,1; frames: 150)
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

echo "== bench_transition (taskset -c $cores)"
MIREVO_TRANSITION_BENCH_DIR=$dir taskset -c "$cores" "$build/bench/bench_transition" 2>/dev/null | grep '^BM_'

raw=(-f rawvideo -pix_fmt yuv420p -s 1920x1080 -r 30)
duration=$(awk -v n="$frames" 'BEGIN { printf "%d", n / 30 + 2 }')
run_ffmpeg() { # name, xfade transition
  local out u s r
  out=$(taskset -c "$cores" ffmpeg -hide_banner -nostats -benchmark -stream_loop -1 "${raw[@]}" -i "$dir/a.yuv" \
    -stream_loop -1 "${raw[@]}" -i "$dir/b.yuv" \
    -filter_complex "[0][1]xfade=transition=$2:duration=$duration:offset=0" -frames:v "$frames" \
    -pix_fmt rgba -f null - 2>&1)
  u=$(sed -n 's/.*utime=\([0-9.]*\)s.*/\1/p' <<<"$out")
  s=$(sed -n 's/.*stime=\([0-9.]*\)s.*/\1/p' <<<"$out")
  r=$(sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p' <<<"$out")
  awk -v name="$1" -v u="$u" -v s="$s" -v r="$r" -v n="$frames" 'BEGIN {
    printf "ffmpeg %s: real_ms_per_frame=%.2f cpu_ms_per_frame=%.2f\n", name, 1000 * r / n, 1000 * (u + s) / n }'
}
echo "== ffmpeg (taskset -c $cores)"
run_ffmpeg "xfade fade 1080p" fade
run_ffmpeg "xfade wipeleft 1080p" wipeleft
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

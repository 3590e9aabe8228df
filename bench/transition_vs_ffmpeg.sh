#!/usr/bin/env bash
# The transitions next to ffmpeg's xfade on the same files: two 1080p I420
# pictures (testsrc2 and smptehdbars). bench_transition hands both to the
# channels every frame, paints the transition at level 0.5 and reads back
# RGBA; ffmpeg reads both as raw video every frame, runs xfade (fade and
# wipeleft, the whole run inside the transition) and writes RGBA to null.
# Steady-state CPU and real milliseconds per frame of both, min and median
# of alternating runs, and the ratio (bench/vs_ffmpeg_lib.sh); the cube and
# the twist, which ffmpeg has no match for, alone.
#   bench/transition_vs_ffmpeg.sh [cores]   (default 0,1)
set -euo pipefail
case ${1:-} in -h | --help) sed -n 's|^#   \(bench/.*\)|usage: \1|p' "$0" && exit 0 ;; esac
top=$(cd "$(dirname "$0")/.." && pwd)
build=${MIREVO_BUILD_DIR:-$top/build}
cores=${1:-0,1}
. "$top/bench/vs_ffmpeg_lib.sh"
built bench_transition
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=s=1920x1080 -frames:v 1 -pix_fmt yuv420p \
  -f rawvideo -y "$dir/a.yuv"
ffmpeg -hide_banner -loglevel error -f lavfi -i smptehdbars=s=1920x1080 -frames:v 1 -pix_fmt yuv420p \
  -f rawvideo -y "$dir/b.yuv"

raw=(-f rawvideo -pix_fmt yuv420p -s 1920x1080 -r 30)
two=(-stream_loop -1 "${raw[@]}" -i "$dir/a.yuv" -stream_loop -1 "${raw[@]}" -i "$dir/b.yuv")
xfade="xfade=duration=$((long_n / 30 + 2)):offset=0:transition"
ours() { echo "gbench_steady $build/bench/bench_transition $1 MIREVO_TRANSITION_BENCH_DIR=$dir"; }

echo "== bench_transition next to ffmpeg"
compare "crossfade at 0.5 1080p" "$(ours BM_crossfade_1080p)" "xfade=fade" "${two[@]}" \
  -filter_complex "[0][1]$xfade=fade" -pix_fmt rgba -f null -
compare "wipe at 0.5 1080p" "$(ours BM_wipe_1080p)" "xfade=wipeleft" "${two[@]}" \
  -filter_complex "[0][1]$xfade=wipeleft" -pix_fmt rgba -f null -
for name in BM_cube_1080p BM_twist_1080p; do
  f=$(eval "$(ours $name)")
  no_figures_of "$name" "${f% *}"
  echo "$name: cpu_ms_per_frame real_ms_per_frame $(figures $f)"
done
conditions
finish

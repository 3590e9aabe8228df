#!/usr/bin/env bash
# The slot and picture-in-picture multiviews next to ffmpeg on the same
# files: two 1080p I420 pictures (testsrc2 and smptehdbars). bench_multiview
# hands them to the channels every frame (four channels: a, b, a, b), paints
# the multiview at level 1 and reads back RGBA; ffmpeg reads the files as
# raw video every frame, composes and writes RGBA to null:
# - pinp (default inset: centre 0.574, -0.537, scale 0.33): the second
#   picture scaled to 634 x 356 and overlaid where the inset sits;
# - four-input slot (no centring): four 480-pixel slices cut where the
#   slot shows them (a, b, a, b) and stacked side by side (crop + hstack;
#   the slot's white separators are not drawn by ffmpeg).
# - crossfade at 0.5: xfade=fade.
# Steady-state CPU and real milliseconds per frame of both, min and median
# of alternating runs (bench/vs_ffmpeg_lib.sh); ffmpeg twice, with glibc's
# allocator as it comes (which maps and unmaps every 1080p frame buffer and
# pays the page faults) and tuned to keep them, and the ratio against the
# tuned one, ffmpeg at its best; then ours alone with multisampling level 4.
#   bench/multiview_vs_ffmpeg.sh [cores]   (default 0,1)
set -euo pipefail
case ${1:-} in -h | --help) sed -n 's|^#   \(bench/.*\)|usage: \1|p' "$0" && exit 0 ;; esac
top=$(cd "$(dirname "$0")/.." && pwd)
build=${MIREVO_BUILD_DIR:-$top/build}
cores=${1:-0,1}
. "$top/bench/vs_ffmpeg_lib.sh"
built bench_multiview
tuned_env="GLIBC_TUNABLES=glibc.malloc.mmap_threshold=67108864:glibc.malloc.trim_threshold=268435456"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=s=1920x1080 -frames:v 1 -pix_fmt yuv420p \
  -f rawvideo -y "$dir/a.yuv"
ffmpeg -hide_banner -loglevel error -f lavfi -i smptehdbars=s=1920x1080 -frames:v 1 -pix_fmt yuv420p \
  -f rawvideo -y "$dir/b.yuv"

raw=(-f rawvideo -pix_fmt yuv420p -s 1920x1080 -r 30)
two=(-stream_loop -1 "${raw[@]}" -i "$dir/a.yuv" -stream_loop -1 "${raw[@]}" -i "$dir/b.yuv")
ours() { echo "gbench_steady $build/bench/bench_multiview $1 MIREVO_MULTIVIEW_BENCH_DIR=$dir"; }

echo "== bench_multiview next to ffmpeg"
compare "pinp 1080p" "$(ours BM_pinp_1080p)" "scale+overlay" "${two[@]}" \
  -filter_complex "[1]scale=634:356[i];[0][i]overlay=x=1194:y=652" -pix_fmt rgba -f null -
compare "slot 4 inputs 1080p" "$(ours BM_slot4_1080p)" "4 crops+hstack" "${two[@]}" \
  -filter_complex "[0]split[a0][a2];[1]split[b1][b3];[a0]crop=480:1080:0:0[c0];\
[b1]crop=480:1080:480:0[c1];[a2]crop=480:1080:960:0[c2];[b3]crop=480:1080:1440:0[c3];\
[c0][c1][c2][c3]hstack=inputs=4" -pix_fmt rgba -f null -
compare "crossfade at 0.5 1080p" "$(ours BM_crossfade_1080p)" "xfade=fade" "${two[@]}" \
  -filter_complex "[0][1]xfade=transition=fade:duration=$((long_n / 30 + 2)):offset=0" -pix_fmt rgba -f null -
echo "== bench_multiview alone with multisampling level 4 (the lines above: no multisampling)"
for name in BM_pinp_1080p BM_slot4_1080p BM_crossfade_1080p; do
  f=$(eval "$(ours $name) MIREVO_BENCH_MSAA=4")
  no_figures_of "$name level 4" "${f% *}"
  echo "$name level 4: cpu_ms_per_frame real_ms_per_frame $(figures $f)"
done
conditions
echo "ffmpeg tuned allocator: $tuned_env"
finish

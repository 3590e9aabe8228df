#!/usr/bin/env bash
# The synthetic camera in a 1080p pinp over a still picture (smptehdbars),
# rendered at 30 fps and pulled into the real-time movie writer
# (bench_camera_movie), next to ffmpeg's libx264 at the writer's settings
# (veryfast, zerolatency, 8 Mbit/s average with a one-second buffer, a key
# frame every 60 frames, no B-frames, BGRA converted to 4:2:0) encoding
# frames rendered by the same graph into a movie. Prints our CPU
# milliseconds per frame, dropped frames and real-time factor (render alone,
# and render + movie), ffmpeg's steady-state CPU and real time per frame
# (bench/vs_ffmpeg_lib.sh) and the ratio of the encoding's CPU per frame
# (ours: render + movie minus render); both pinned to the same cores.
#   bench/camera_movie_vs_ffmpeg.sh [cores] [frames]   (default cores: 0,1; frames: 300)
set -euo pipefail
case ${1:-} in -h | --help) sed -n 's|^#   \(bench/.*\)|usage: \1|p' "$0" && exit 0 ;; esac
top=$(cd "$(dirname "$0")/.." && pwd)
build=${MIREVO_BUILD_DIR:-$top/build}
cores=${1:-0,1}
frames=${2:-300}
. "$top/bench/vs_ffmpeg_lib.sh"
built bench_camera_movie
[[ $frames =~ ^[0-9]+$ ]] || { echo "$me: '$frames' is not a number of frames" >&2; exit 2; }
dump=90
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

ffmpeg -hide_banner -loglevel error -f lavfi -i smptehdbars=s=1920x1080 -frames:v 1 -pix_fmt yuv420p \
  -f rawvideo -y "$dir/still.yuv"

echo "== bench_camera_movie (taskset -c $cores)"
ours=$(MIREVO_CAMERA_MOVIE_BENCH_DIR=$dir pinned bench_camera_movie "$build/bench/bench_camera_movie" "$frames" \
  --dump "$dir/frames.bgra" "$dump" | grep -E '^(camera|render|dumped)') || nothing_from bench_camera_movie
echo "$ours"

echo "== ffmpeg -c:v libx264 on the $dump rendered frames looped"
ffmpeg_alone "libx264 1080p BGRA" -stream_loop -1 -f rawvideo -pix_fmt bgra -s 1920x1080 -r 30 \
  -i "$dir/frames.bgra" -c:v libx264 -preset veryfast -tune zerolatency -b:v 8M -maxrate 8M -bufsize 8M \
  -g 60 -bf 0 -sc_threshold 0 -pix_fmt yuv420p -y "$dir/ffmpeg.mov"
echo "ffmpeg real_time_factor (medians): $(figure "$(ratio 33.3333 "$ffmpeg_real_median")")"
cpu() { sed -n "s/^$1.*cpu_ms_per_frame=\([0-9.]*\).*/\1/p" <<<"$ours"; }
encode=$(awk -v a="$(cpu 'render + pull')" -v b="$(cpu 'render (pinp')" 'BEGIN {
  print (a == "" || b == "" ? "failed" : a - b) }')
# Runs of fewer than SHORT frames, asked for (the program raises fewer than
# 30 to 30 ticks) or rendered (it drops the ticks that came late), are
# mostly start-up: the first draws' code generation, the encoder's start.
least=$({ echo "$frames"; sed -n 's/^render.* frames=\([0-9]*\) .*/\1/p' <<<"$ours"; } |
  awk 'NR == 1 || $1 < m { m = $1 } END { print m }')
if [[ $encode != failed ]] && ((least < short_n)); then encode=$(too_few "$least"); fi
ratio_line "$encode"
conditions
finish

#!/usr/bin/env bash
# The input and logo graph built by makers (bench_maker: pushed 1080p NV12
# frames, painted through an image output with RGBA read-back) next to
# ffmpeg overlaying the same logo on the same frames and writing RGBA, both
# pinned to the same cores with llvmpipe's threads set to as many. Prints
# our frames per second and CPU time per frame (min and median of the runs
# of one process, after its start), ffmpeg's steady-state CPU and real time
# per frame (bench/vs_ffmpeg_lib.sh) and the ratio.
#   bench/maker_vs_ffmpeg.sh [cores [frames [runs]]]   (default 0,1 120 3)
set -euo pipefail
case ${1:-} in -h | --help) sed -n 's|^#   \(bench/.*\)|usage: \1|p' "$0" && exit 0 ;; esac
top=$(cd "$(dirname "$0")/.." && pwd)
build=${MIREVO_BUILD_DIR:-$top/build}
cores=${1:-0,1}
frames=${2:-120}
MIREVO_BENCH_RUNS=${3:-${MIREVO_BENCH_RUNS:-3}}
. "$top/bench/vs_ffmpeg_lib.sh"
built bench_maker
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=1920x1080:rate=30" -frames:v "$frames" \
  -pix_fmt nv12 -f rawvideo -y "$dir/frames.nv12"
ffmpeg -hide_banner -loglevel error -f lavfi -i "color=c=white@0.5:s=400x200,format=rgba" \
  -vf "drawbox=x=20:y=20:w=360:h=160:color=blue@0.8:t=fill" -frames:v 1 -y "$dir/logo.png"

mixer=$(pinned bench_maker "$build/bench/bench_maker" "$dir/frames.nv12" "$dir/logo.png" "$runs" |
  grep '^bench_maker') || nothing_from bench_maker
echo "$mixer"
ffmpeg_alone "nv12+logo overlay->rgba 1920x1080" -stream_loop -1 -f rawvideo -pix_fmt nv12 -s 1920x1080 \
  -i "$dir/frames.nv12" -loop 1 -i "$dir/logo.png" -filter_complex "[0]format=rgba[b];[b][1]overlay=1312:702" \
  -f rawvideo -pix_fmt rgba -y /dev/null
ratio_line "$(after_start "$mixer" cpu_ms_per_frame)"
conditions
finish

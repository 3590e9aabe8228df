#!/usr/bin/env bash
# The pushed-frame input with a view and RGBA read-back (bench_pushable)
# next to ffmpeg converting the very same 1080p NV12 frames to RGBA, both
# pinned to the same cores with llvmpipe's threads set to as many. Prints
# our frames per second and CPU time per frame (min and median of the runs
# of one process, after its start), ffmpeg's steady-state CPU and real time
# per frame (bench/vs_ffmpeg_lib.sh) and the ratio.
#   bench/pushable_vs_ffmpeg.sh [cores [frames [runs]]]   (default 0,1 120 3)
set -euo pipefail
case ${1:-} in -h | --help) sed -n 's|^#   \(bench/.*\)|usage: \1|p' "$0" && exit 0 ;; esac
top=$(cd "$(dirname "$0")/.." && pwd)
build=${MIREVO_BUILD_DIR:-$top/build}
cores=${1:-0,1}
frames=${2:-120}
MIREVO_BENCH_RUNS=${3:-${MIREVO_BENCH_RUNS:-3}}
. "$top/bench/vs_ffmpeg_lib.sh"
built bench_pushable
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=1920x1080:rate=30" -frames:v "$frames" \
  -pix_fmt nv12 -f rawvideo -y "$dir/frames.nv12"

mixer=$(pinned bench_pushable "$build/bench/bench_pushable" "$dir/frames.nv12" "$runs" | grep '^bench_pushable') ||
  nothing_from bench_pushable
echo "$mixer"
ffmpeg_alone "nv12->rgba 1920x1080" -stream_loop -1 -f rawvideo -pix_fmt nv12 -s 1920x1080 \
  -i "$dir/frames.nv12" -vf format=rgba -f rawvideo -y /dev/null
ratio_line "$(after_start "$mixer" cpu_ms_per_frame)"
conditions
finish

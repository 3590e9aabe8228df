#!/usr/bin/env bash
# A 1440x1080 channel fitted with red bars and filled into a 1080p output
# (bench_vsource: render and read-back per frame) next to ffmpeg's
# scale,pad and scale,crop of the same rgb24 frames, both pinned to the same
# cores with llvmpipe's threads set to as many. Prints our milliseconds per
# frame (wall clock, the upload of the frame not counted, min and median of
# the runs of one process), ffmpeg's steady-state real and CPU time per
# frame (bench/vs_ffmpeg_lib.sh; decoding of raw frames included) and the
# ratio of the real times.
#   bench/vsource_vs_ffmpeg.sh [cores [frames [runs]]]   (default 0,1 60 3)
set -euo pipefail
case ${1:-} in -h | --help) sed -n 's|^#   \(bench/.*\)|usage: \1|p' "$0" && exit 0 ;; esac
top=$(cd "$(dirname "$0")/.." && pwd)
build=${MIREVO_BUILD_DIR:-$top/build}
cores=${1:-0,1}
frames=${2:-60}
MIREVO_BENCH_RUNS=${3:-${MIREVO_BENCH_RUNS:-3}}
. "$top/bench/vs_ffmpeg_lib.sh"
built bench_vsource
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=1440x1080:rate=30" -frames:v "$frames" \
  -pix_fmt rgb24 -f rawvideo -y "$dir/frames.rgb"

mixer=$(pinned bench_vsource "$build/bench/bench_vsource" "$dir/frames.rgb" "$runs" | grep '^bench_vsource') ||
  nothing_from bench_vsource
k=0
for vf in "scale=1440:1080,pad=1920:1080:240:0:color=red" "scale=1920:1440,crop=1920:1080"; do
  k=$((k + 1))
  line=$(sed -n "${k}p" <<<"$mixer")
  echo "$line"
  ffmpeg_alone "-vf $vf" -stream_loop -1 -f rawvideo -pix_fmt rgb24 -s 1440x1080 -i "$dir/frames.rgb" \
    -vf "$vf,format=rgba" -f rawvideo -y /dev/null
  ratio_line "$(after_start "$line" render_readback_ms_per_frame)" real
done
conditions
finish

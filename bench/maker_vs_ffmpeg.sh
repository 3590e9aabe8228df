#!/usr/bin/env bash
# The input and logo graph built by makers (bench_maker: pushed 1080p NV12
# frames, painted through an image output with RGBA read-back) next to
# ffmpeg overlaying the same logo on the same frames and writing RGBA, both
# pinned to the same cores with llvmpipe's threads set to as many. Prints
# frames per second and CPU time per frame (min and median of the runs) and
# the ratios.
#   bench/maker_vs_ffmpeg.sh [cores [frames [runs]]]   (default 0,1 120 3)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${MIREVO_BUILD_DIR:-$top/build}
cores=${1:-0,1}
frames=${2:-120}
runs=${3:-3}
threads=$(awk -F, '{print NF}' <<<"$cores")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=1920x1080:rate=30" -frames:v "$frames" \
  -pix_fmt nv12 -f rawvideo -y "$dir/frames.nv12"
ffmpeg -hide_banner -loglevel error -f lavfi -i "color=c=white@0.5:s=400x200,format=rgba" \
  -vf "drawbox=x=20:y=20:w=360:h=160:color=blue@0.8:t=fill" -frames:v 1 -y "$dir/logo.png"

mixer=$(LP_NUM_THREADS=$threads taskset -c "$cores" "$build/bench/bench_maker" "$dir/frames.nv12" \
  "$dir/logo.png" "$runs" 2>/dev/null | grep '^bench_maker')
echo "$mixer"

results=()
for _ in $(seq "$runs"); do
  out=$(LP_NUM_THREADS=$threads taskset -c "$cores" ffmpeg -hide_banner -nostats -benchmark \
    -f rawvideo -pix_fmt nv12 -s 1920x1080 -i "$dir/frames.nv12" -i "$dir/logo.png" \
    -filter_complex "[0]format=rgba[b];[b][1]overlay=1312:702" -f rawvideo -pix_fmt rgba -y /dev/null 2>&1)
  u=$(sed -n 's/.*utime=\([0-9.]*\)s.*/\1/p' <<<"$out")
  s=$(sed -n 's/.*stime=\([0-9.]*\)s.*/\1/p' <<<"$out")
  r=$(sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p' <<<"$out")
  results+=("$(awk -v u="$u" -v s="$s" -v r="$r" -v n="$frames" 'BEGIN { printf "%.3f %.4f", n / r, 1000 * (u + s) / n }')")
done
# min and median of one column of the runs' results
stat() { printf '%s\n' "${results[@]}" | cut -d' ' -f"$1" | sort -g | awk '{ v[NR] = $1 } END { printf "min=%.2f median=%.2f", v[1], v[int(NR / 2) + 1] }'; }
ffmpeg_line="ffmpeg nv12+logo overlay->rgba 1920x1080 frames=$frames runs=$runs: fps $(stat 1) cpu_ms_per_frame $(stat 2)"
echo "$ffmpeg_line"
awk -v a="$mixer" -v b="$ffmpeg_line" 'BEGIN {
  match(a, /median=[0-9.]+ cpu/); af = substr(a, RSTART + 7, RLENGTH - 11)
  match(b, /median=[0-9.]+ cpu/); bf = substr(b, RSTART + 7, RLENGTH - 11)
  n = split(a, x, "median="); ac = x[3] + 0
  n = split(b, y, "median="); bc = y[3] + 0
  printf "ratio mixer/ffmpeg (medians): fps x%.2f, cpu_ms_per_frame x%.2f\n", af / bf, ac / bc }'
echo "cores $cores, LP_NUM_THREADS=$threads, load average: $(cut -d' ' -f1-3 /proc/loadavg)"

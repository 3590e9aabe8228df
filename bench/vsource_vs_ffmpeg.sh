#!/usr/bin/env bash
# A 1440x1080 channel fitted with red bars and filled into a 1080p output
# (bench_vsource: render and read-back per frame) next to ffmpeg's
# scale,pad and scale,crop of the same rgb24 frames, both pinned to the same
# cores with llvmpipe's threads set to as many. Prints milliseconds per
# frame (ffmpeg: wall time of the whole run over the frames, decoding of
# raw frames included).
#   bench/vsource_vs_ffmpeg.sh [cores [frames [runs]]]   (default 0,1 60 3)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${MIREVO_BUILD_DIR:-$top/build}
cores=${1:-0,1}
frames=${2:-60}
runs=${3:-3}
threads=$(awk -F, '{print NF}' <<<"$cores")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=1440x1080:rate=30" -frames:v "$frames" \
  -pix_fmt rgb24 -f rawvideo -y "$dir/frames.rgb"

LP_NUM_THREADS=$threads taskset -c "$cores" "$build/bench/bench_vsource" "$dir/frames.rgb" "$runs" 2>/dev/null |
  grep '^bench_vsource'

for vf in "scale=1440:1080,pad=1920:1080:240:0:color=red" "scale=1920:1440,crop=1920:1080"; do
  results=()
  for _ in $(seq "$runs"); do
    out=$(taskset -c "$cores" ffmpeg -hide_banner -nostats -benchmark -threads "$threads" \
      -f rawvideo -pix_fmt rgb24 -s 1440x1080 -i "$dir/frames.rgb" -vf "$vf,format=rgba" -f rawvideo -y /dev/null 2>&1)
    r=$(sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p' <<<"$out")
    results+=("$(awk -v r="$r" -v n="$frames" 'BEGIN { printf "%.3f", 1000 * r / n }')")
  done
  printf 'ffmpeg -vf %s frames=%s runs=%s: ms_per_frame %s\n' "$vf" "$frames" "$runs" \
    "$(printf '%s\n' "${results[@]}" | sort -g | awk '{ v[NR] = $1 } END { printf "min=%.2f median=%.2f", v[1], v[int(NR / 2) + 1] }')"
done
echo "cores $cores, LP_NUM_THREADS=$threads, load average: $(cut -d' ' -f1-3 /proc/loadavg)"

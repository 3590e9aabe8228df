#!/usr/bin/env bash
# The VP8 encoder next to ffmpeg's libvpx in real-time mode on the very same
# frames, both on two cores: frames per second and CPU time per frame.
#   bench/vp8_vs_ffmpeg.sh [cores]     (default cores: 0,1)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${MIREVO_BUILD_DIR:-$top/build}
cores=${1:-0,1}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

echo "== bench_vp8 (taskset -c $cores)"
MIREVO_VP8_BENCH_DUMP=$dir taskset -c "$cores" "$build/bench/bench_vp8" 2>/dev/null | grep '^BM_'

for size in 640x360 1280x720; do
  # 120 frames: the 60 dumped ones twice, as the benchmark encodes them.
  out=$(taskset -c "$cores" ffmpeg -hide_banner -nostats -benchmark -stream_loop 1 \
    -f rawvideo -pix_fmt nv12 -s "$size" -r 30 -i "$dir/frames_$size.nv12" \
    -c:v libvpx -deadline realtime -b:v 400k -g 8 -f webm -y "$dir/out.webm" 2>&1)
  u=$(sed -n 's/.*utime=\([0-9.]*\)s.*/\1/p' <<<"$out")
  s=$(sed -n 's/.*stime=\([0-9.]*\)s.*/\1/p' <<<"$out")
  r=$(sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p' <<<"$out")
  kbps=$(sed -n 's/.*bitrate= *\([0-9.]*\)kbits.*/\1/p' <<<"$out" | tail -1)
  awk -v size="$size" -v u="$u" -v s="$s" -v r="$r" -v k="$kbps" 'BEGIN {
    printf "ffmpeg libvpx -deadline realtime -b:v 400k %s: fps=%.1f cpu_ms_per_frame=%.2f kbps=%s\n",
      size, 120 / r, 1000 * (u + s) / 120, k }'
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

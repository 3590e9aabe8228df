#!/usr/bin/env bash
# The VP8 encoder next to ffmpeg's libvpx on the very same frames, like with
# like: real-time deadline, speed -6, a key frame at most every 7 frames, no
# look-ahead, error-resilient partitions, one thread, the same token
# partitions, rate mode and target; both pinned to the same cores. Prints
# frames per second, CPU time per frame and bit rate against the target
# (bench_vp8 also counts late frames at a paced 30 frames per second).
#   bench/vp8_vs_ffmpeg.sh [cores]     (default cores: 0,1)
set -euo pipefail
case ${1:-} in -h | --help) sed -n 's|^#   \(bench/.*\)|usage: \1|p' "$0" && exit 0 ;; esac
top=$(cd "$(dirname "$0")/.." && pwd)
build=${MIREVO_BUILD_DIR:-$top/build}
cores=${1:-0,1}
. "$top/bench/vs_ffmpeg_lib.sh"
built bench_vp8
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

echo "== bench_vp8 (taskset -c $cores)"
MIREVO_VP8_BENCH_DUMP=$dir pinned bench_vp8 "$build/bench/bench_vp8" | grep '^BM_' || nothing_from bench_vp8

echo "== ffmpeg libvpx (taskset -c $cores)"
frames=240 # the 60 dumped frames four times, as BM_Vp8Encode encodes them
for mode in normal hq; do
  for size in 640x360 1280x720; do
    if [ "$mode" = hq ]; then
      # Constant bit rate, quantiser 17 to 63, four token partitions; the
      # target of quality index 32: 2380 kbit/s x 2^(-1).
      target=1190
      rate=(-b:v ${target}k -minrate ${target}k -maxrate ${target}k -qmin 17 -qmax 63 -slices 4)
    else
      target=400
      rate=(-b:v ${target}k -slices 2)
    fi
    out=$(taskset -c "$cores" ffmpeg -hide_banner -nostats -benchmark -stream_loop 3 \
      -f rawvideo -pix_fmt nv12 -s "$size" -r 30 -i "$dir/frames_$size.nv12" \
      -c:v libvpx -deadline realtime -cpu-used -6 -g 7 -keyint_min 0 -lag-in-frames 0 \
      -error-resilient partitions -threads 1 "${rate[@]}" -f ivf -y "$dir/out.ivf" 2>&1) ||
      { failure "ffmpeg libvpx $mode $size" $? "$out"; exit 1; }
    u=$(sed -n 's/.*utime=\([0-9.]*\)s.*/\1/p' <<<"$out")
    s=$(sed -n 's/.*stime=\([0-9.]*\)s.*/\1/p' <<<"$out")
    r=$(sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p' <<<"$out")
    bytes=$(stat -c %s "$dir/out.ivf")
    awk -v size="$size" -v mode="$mode" -v u="$u" -v s="$s" -v r="$r" -v b="$bytes" -v n="$frames" \
      -v t="$target" 'BEGIN {
      kbps = b * 8 / (n / 30) / 1000
      printf "ffmpeg libvpx %s %s: fps=%.1f cpu_ms_per_frame=%.2f kbps_at_30fps=%.0f x_target=%.2f (target %d)\n",
        mode, size, n / r, 1000 * (u + s) / n, kbps, kbps / t, t }'
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

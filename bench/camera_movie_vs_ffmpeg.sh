#!/usr/bin/env bash
# The synthetic camera in a 1080p pinp over a still picture (smptehdbars),
# rendered at 30 fps and pulled into the real-time movie writer
# (bench_camera_movie), next to ffmpeg's libx264 at the writer's settings
# (veryfast, zerolatency, 8 Mbit/s average with a one-second buffer, a key
# frame every 60 frames, no B-frames, BGRA converted to 4:2:0) encoding
# frames rendered by the same graph into a movie. Prints CPU milliseconds
# per frame, dropped frames and the real-time factor of both; both pinned
# to the same cores.
#   bench/camera_movie_vs_ffmpeg.sh [cores] [frames]   (default cores: 0,1; frames: 300)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${MIREVO_BUILD_DIR:-$top/build}
cores=${1:-0,1}
frames=${2:-300}
dump=90
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

ffmpeg -hide_banner -loglevel error -f lavfi -i smptehdbars=s=1920x1080 -frames:v 1 -pix_fmt yuv420p \
  -f rawvideo -y "$dir/still.yuv"

echo "== bench_camera_movie (taskset -c $cores)"
MIREVO_CAMERA_MOVIE_BENCH_DIR=$dir taskset -c "$cores" "$build/bench/bench_camera_movie" "$frames" \
  --dump "$dir/frames.bgra" "$dump" 2>/dev/null | grep -E '^(camera|render|dumped)'

out=$(taskset -c "$cores" ffmpeg -hide_banner -nostats -benchmark -stream_loop -1 -f rawvideo -pix_fmt bgra \
  -s 1920x1080 -r 30 -i "$dir/frames.bgra" -frames:v "$frames" -c:v libx264 -preset veryfast \
  -tune zerolatency -b:v 8M -maxrate 8M -bufsize 8M -g 60 -bf 0 -sc_threshold 0 -pix_fmt yuv420p \
  -y "$dir/ffmpeg.mov" 2>&1)
u=$(sed -n 's/.*utime=\([0-9.]*\)s.*/\1/p' <<<"$out")
s=$(sed -n 's/.*stime=\([0-9.]*\)s.*/\1/p' <<<"$out")
r=$(sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p' <<<"$out")
n=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 \
  "$dir/ffmpeg.mov")
echo "== ffmpeg -c:v libx264 on $dump rendered frames looped (taskset -c $cores)"
awk -v u="$u" -v s="$s" -v r="$r" -v n="$frames" -v got="$n" 'BEGIN {
  printf "ffmpeg libx264 1080p BGRA: frames=%d dropped=%d cpu_ms_per_frame=%.2f real_ms_per_frame=%.2f real_time_factor=%.2f\n",
    got, n - got, 1000 * (u + s) / n, 1000 * r / n, (n / 30) / r }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

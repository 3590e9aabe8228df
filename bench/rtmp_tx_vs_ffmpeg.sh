#!/usr/bin/env bash
# The RTMP connection's sending side next to ffmpeg publishing a movie of the
# same rate (2.5 Mbit/s H.264, 30 fps, made here with libx264) to a private
# nginx with the RTMP module (`ffmpeg -re -i MOVIE -c copy -f flv`), both
# pinned to the same core. Prints CPU time per second of media for both.
# nginx is the one scripts/setup-deps unpacks into the checkout.
#   bench/rtmp_tx_vs_ffmpeg.sh [SECONDS] [CORE]     (default 60, core 0)
set -euo pipefail
case ${1:-} in -h | --help) sed -n 's|^#   \(bench/.*\)|usage: \1|p' "$0" && exit 0 ;; esac
top=$(cd "$(dirname "$0")/.." && pwd)
build=${MIREVO_BUILD_DIR:-$top/build}
seconds=${1:-60}
core=${2:-0}
if [[ ! $seconds =~ ^0*[1-9][0-9]{0,8}$ ]]; then
  echo "${0##*/}: '$seconds' is not a number of seconds (1 to 999999999)" >&2
  sed -n 's|^#   \(bench/.*\)|usage: \1|p' "$0" >&2
  exit 2
fi
cores=$core
. "$top/bench/vs_ffmpeg_lib.sh"
built bench_rtmp_tx
need_nginx
dir=$(mktemp -d)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

echo "== bench_rtmp_tx (taskset -c $core)"
taskset -c "$core" "$build/bench/bench_rtmp_tx" "$seconds"

echo "== ffmpeg -re -c copy -f flv to nginx (taskset -c $core)"
ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=1280x720:rate=30" -t "$seconds" \
  -c:v libx264 -preset veryfast -b:v 2500k -maxrate 2500k -bufsize 5000k -g 60 -pix_fmt yuv420p \
  -y "$dir/movie.mp4"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$dir/nginx.conf" <<CONF
load_module $(nginx_quoted "$rtmp_module");
daemon off;
master_process off;
error_log $(nginx_quoted "$dir/error.log") info;
pid $(nginx_quoted "$dir/nginx.pid");
events { worker_connections 64; }
rtmp { access_log $(nginx_quoted "$dir/access.log");
  server { listen 127.0.0.1:$port; application live { live on; } } }
CONF
# Every file it writes goes into $dir (-e: the log before the config is
# read): nginx's built-in paths belong to root.
"$nginx" -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done
out=$(taskset -c "$core" ffmpeg -hide_banner -nostats -benchmark -re -i "$dir/movie.mp4" -c copy \
  -f flv "rtmp://127.0.0.1:$port/live/bench" 2>&1) || { failure ffmpeg $? "$out"; exit 1; }
u=$(sed -n 's/.*utime=\([0-9.]*\)s.*/\1/p' <<<"$out")
s=$(sed -n 's/.*stime=\([0-9.]*\)s.*/\1/p' <<<"$out")
r=$(sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p' <<<"$out")
bytes=$(stat -c %s "$dir/movie.mp4")
awk -v u="$u" -v s="$s" -v r="$r" -v n="$seconds" -v b="$bytes" 'BEGIN {
  printf "ffmpeg: %d s of media (%.0f kbit/s), %.1f s wall\n", n, b * 8 / n / 1000, r
  printf "  process CPU: %.2f ms per second of media\n", (u + s) * 1000 / n
}'

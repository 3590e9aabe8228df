#!/usr/bin/env bash
# Segments and uploads a 60 s 1080p recording (H.264 and AAC, made by ffmpeg)
# to the local broadcast service of the tests, once with hls_stream and once
# with ffmpeg's HLS muxer (stream copy, 9 s segments, HTTP PUT), both pinned
# to the same cores; prints wall time and CPU time (user + system) of each,
# and what the service stored. ffmpeg's segments are counted once its
# playlist and every segment the playlist names have landed: ffmpeg may exit
# before the service has stored its last uploads.
#   bench/hls_stream_vs_ffmpeg.sh [cores]     (default cores: 0,1)
set -euo pipefail
case ${1:-} in -h | --help) sed -n 's|^#   \(bench/.*\)|usage: \1|p' "$0" && exit 0 ;; esac
top=$(cd "$(dirname "$0")/.." && pwd)
build=${MIREVO_BUILD_DIR:-$top/build}
cores=${1:-0,1}
. "$top/bench/vs_ffmpeg_lib.sh"
tool=$build/tests/broadcast/hls_stream
[ -x "$tool" ] || { echo "hls_stream is not built (scripts/build builds it with the tests)" >&2; exit 1; }
dir=$(mktemp -d)
feeder=
cleanup() {
  [ -n "$feeder" ] && kill "$feeder" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

rec=$dir/rec.mov
echo "== making a 60 s 1080p30 recording (libx264 veryfast, a key frame every second, AAC)"
ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i sine=f=440:r=48000 -t 60 \
  -c:v libx264 -preset veryfast -b:v 6M -g 30 -sc_threshold 0 -bf 0 -c:a aac -b:a 128k "$rec"
echo "recording: $(stat -c %s "$rec") bytes"

# The service serves until its standard input closes: a pipe held open by a
# sleeping writer of our own.
mkdir -p "$dir/ours" "$dir/ffmpeg"
mkfifo "$dir/in"
sleep 100000 > "$dir/in" &
feeder=$!
python3 "$top/tests/broadcast/tools/hls_service.py" plain "store=$dir/ours" quiet < "$dir/in" > "$dir/port" &
for _ in $(seq 100); do [ -s "$dir/port" ] && break; sleep 0.1; done
port=$(head -1 "$dir/port")
# Not quiet: the service reports "S <size> <file>" once a body is stored.
python3 "$top/tests/broadcast/tools/hls_service.py" plain "store=$dir/ffmpeg" < "$dir/in" > "$dir/port2" &
for _ in $(seq 100); do [ -s "$dir/port2" ] && break; sleep 0.1; done
port2=$(head -1 "$dir/port2")

measure() { # name, command...
  local name=$1
  shift
  /usr/bin/time -f "%e %U %S" -o "$dir/time" taskset -c "$cores" "$@" > "$dir/out" 2> "$dir/err" ||
    { echo "$name failed:"; tail -5 "$dir/err"; exit 1; }
  read -r wall user sys < "$dir/time"
  awk -v n="$name" -v w="$wall" -v u="$user" -v s="$sys" \
    'BEGIN { printf "%-10s wall %6.2f s   cpu %6.2f s (user %.2f, system %.2f)\n", n, w, u + s, u, s }' 
}

echo "== upload to a local service (taskset -c $cores)"
measure hls_stream "$tool" "$rec" "http://127.0.0.1:$port"
grep -q '^event 1$' "$dir/out" || { echo "hls_stream: $(cat "$dir/out")"; exit 1; }
measure ffmpeg ffmpeg -v error -i "$rec" -c copy -f hls -hls_time 9 -hls_playlist_type vod -method PUT \
  "http://127.0.0.1:$port2/index.m3u8"
if [ -s "$dir/err" ]; then echo "ffmpeg said:"; head -5 "$dir/err"; fi
# Whether ffmpeg's playlist is stored, closed, and every segment it names is.
landed() {
  grep -q '^S [0-9]* index\.m3u8\.ts$' "$dir/port2" || return 1
  grep -q '^#EXT-X-ENDLIST' "$dir/ffmpeg/index.m3u8.ts" 2>/dev/null || return 1
  local seg
  for seg in $(grep -v '^#' "$dir/ffmpeg/index.m3u8.ts"); do
    grep -q "^S [0-9]* ${seg//./\\.}\$" "$dir/port2" || return 1
  done
}
waited=0
until landed; do
  [ "$waited" -lt 300 ] || { echo "ffmpeg's uploads did not all land within 30 s"; exit 1; }
  sleep 0.1
  waited=$((waited + 1))
done
echo "ffmpeg's uploads landed $(awk -v w="$waited" 'BEGIN { printf "%.1f", w / 10 }') s after it exited"
echo "stored by hls_stream: $(ls "$dir/ours"/segment-*.ts | wc -l) segments, $(cat "$dir/ours"/segment-*.ts | wc -c) bytes"
segs=$(grep -v '^#' "$dir/ffmpeg/index.m3u8.ts")
echo "stored by ffmpeg:     $(echo "$segs" | wc -l) segments, $(cd "$dir/ffmpeg" && cat $segs | wc -c) bytes"

#!/usr/bin/env bash
# Publishes a 60 s 1080p recording (H.264 with B-frames and AAC, made by
# ffmpeg) to a private nginx with the RTMP module, once with rtmp_publish and
# once with "ffmpeg -re -i REC -c copy -f flv", both paced in real time and
# pinned to the same cores; prints wall time, CPU time (user + system) and
# peak resident memory of each, and the size of what nginx recorded. nginx
# is the one scripts/setup-deps unpacks into the checkout.
#   bench/rtmp_publish_vs_ffmpeg.sh [cores]     (default cores: 0)
set -euo pipefail
case ${1:-} in -h | --help) sed -n 's|^#   \(bench/.*\)|usage: \1|p' "$0" && exit 0 ;; esac
top=$(cd "$(dirname "$0")/.." && pwd)
build=${MIREVO_BUILD_DIR:-$top/build}
cores=${1:-0}
. "$top/bench/vs_ffmpeg_lib.sh"
tool=$build/tests/broadcast/rtmp_publish
[ -x "$tool" ] || { echo "rtmp_publish is not built (scripts/build builds it with the tests)" >&2; exit 1; }
need_nginx
dir=$(mktemp -d)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

rec=$dir/rec.mov
echo "== making a 60 s 1080p30 recording (libx264 veryfast, B-frames, a key frame every second, AAC)"
ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i sine=f=440:r=48000 -t 60 \
  -c:v libx264 -preset veryfast -b:v 6M -g 30 -bf 2 -c:a aac -b:a 128k -ar 48000 -ac 2 "$rec"
echo "recording: $(stat -c %s "$rec") bytes"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$dir/nginx.conf" <<CONF
load_module $(nginx_quoted "$rtmp_module");
daemon off; master_process off; worker_processes 1;
error_log $(nginx_quoted "$dir/error.log") info; pid $(nginx_quoted "$dir/nginx.pid");
events { worker_connections 64; }
rtmp { access_log $(nginx_quoted "$dir/access.log");
  server { listen 127.0.0.1:$port; chunk_size 4096;
  application live { live on; record all; record_path $(nginx_quoted "$dir");
    record_unique off; meta copy; } } }
CONF
# Every file it writes goes into $dir (-e: the log before the config is
# read): nginx's built-in paths belong to root.
"$nginx" -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" &
nginx_pid=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

measure() { # name, command...
  local name=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$dir/time" taskset -c "$cores" "$@" > "$dir/out" 2> "$dir/err" ||
    { echo "$name failed:"; tail -5 "$dir/err"; exit 1; }
  read -r wall user sys rss < "$dir/time"
  awk -v n="$name" -v w="$wall" -v u="$user" -v s="$sys" -v m="$rss" \
    'BEGIN { printf "%-12s wall %6.2f s   cpu %6.2f s (user %.2f, system %.2f)   peak RSS %6.1f MiB\n",
             n, w, u + s, u, s, m / 1024 }'
}

echo "== publish to a local nginx (taskset -c $cores)"
measure rtmp_publish "$tool" "$rec" "rtmp://127.0.0.1:$port/live/ours"
grep -q '^event 5$' "$dir/out" || { echo "rtmp_publish: $(cat "$dir/out")"; exit 1; }
measure ffmpeg ffmpeg -v error -re -i "$rec" -c copy -f flv "rtmp://127.0.0.1:$port/live/theirs"
sleep 1 # nginx closes the recordings when the connections end
echo "recorded from rtmp_publish: $(stat -c %s "$dir/ours.flv") bytes"
echo "recorded from ffmpeg:       $(stat -c %s "$dir/theirs.flv") bytes"

# Sourced by the mixer's *_vs_ffmpeg.sh scripts: steady-state CPU and real
# time per frame of ours and of ffmpeg, side by side, with the ratio.
#
# Steady state: a run of LONG frames minus a run of SHORT frames, divided by
# LONG - SHORT, so that neither side counts its start-up (ffmpeg's is tens
# of milliseconds; ours is GL set-up and the first draws' code generation).
# The caller sets `build` and `cores` (taskset list); both sides run pinned
# to them, llvmpipe with as many rasterizer threads and ffmpeg with as many
# filter threads.
#   MIREVO_BENCH_LONG (330), MIREVO_BENCH_SHORT (30), MIREVO_BENCH_RUNS (3)
#
# A difference that is not positive, or a real time below the CPU time of
# work pinned to one core, is not a measurement (the machine's load changed
# between the runs, or they measured different work): such a figure travels
# as one word, "unmeasurable:<why>" (spaces as underscores), and is printed
# as "not measurable: <why>", never as a figure, nor in a ratio.
#
# The other comparisons source it too, for the check of `cores` (before
# anything is made or run) and the lines that say why a run failed.
me=${0##*/}

# check_cores LIST: ends the script with status 2 and one line on standard
# error when LIST is not a list of cores (taskset's "0,2", "0-3", "0-7:2")
# or names one that this process may not run on (taskset refuses a list
# with no such core, and pins silently to the rest of one with some, fewer
# than the threads counted from the list). Else sets `threads` to the
# number of distinct cores LIST names ("0-3" four, "0,0" one).
check_cores() {
  local part a b s k
  local IFS=,
  local -a named=()
  # The splitting drops an empty last item ("0," would pass as "0"): with
  # a comma added, the list's own last item is never the last one.
  local items=$1,
  for part in $items; do
    if [[ ! $part =~ ^([0-9]+)(-([0-9]+)(:([0-9]+))?)?$ ]] ||
      ((10#${BASH_REMATCH[3]:-${BASH_REMATCH[1]}} < 10#${BASH_REMATCH[1]} || 10#${BASH_REMATCH[5]:-1} == 0)); then
      echo "$me: '$1' is not a list of cores (such as 0,1 or 0-3)" >&2
      exit 2
    fi
    a=$((10#${BASH_REMATCH[1]})) b=$((10#${BASH_REMATCH[3]:-$a})) s=$((10#${BASH_REMATCH[5]:-1}))
    for ((k = a; k <= b; k += s)); do
      taskset -c "$k" true 2>/dev/null ||
        { echo "$me: core $k is not available; the cores here: $(_cores_here)" >&2; exit 2; }
      named[k]=1
    done
  done
  threads=${#named[@]}
}

# The online cores this process may run on, as a list ("0-3,6").
_cores_here() {
  local part k
  local IFS=,
  for part in $(</sys/devices/system/cpu/online); do
    for k in $(seq -s, "${part%-*}" "${part#*-}"); do
      taskset -c "$k" true 2>/dev/null && echo "$k"
    done
  done | awk 'NR == 1 { first = last = $1; next }
    $1 == last + 1 { last = $1; next }
    { out = out (first == last ? first : first "-" last) ","; first = last = $1 }
    END { if (NR) print out (first == last ? first : first "-" last) }'
}

# pinned NAME CMD...: CMD pinned to `cores`, its standard output passed on;
# its standard error is kept back, and when CMD fails, one line on standard
# error says so, with the last line CMD wrote there. CMD's status.
pinned() {
  local name=$1 err status=0
  shift
  { err=$(taskset -c "$cores" "$@" 2>&1 1>&3 3>&-) || status=$?; } 3>&1
  ((status == 0)) || failure "$name" "$status" "$err"
  return "$status"
}

# failure NAME STATUS OUTPUT: "<script>: NAME failed (status S): <the last
# line of OUTPUT>" on standard error.
failure() {
  local last
  last=$(awk 'NF { l = $0 } END { print l }' <<<"$3")
  echo "$me: $1 failed (status $2)${last:+: $last}" >&2
}

# nothing_from NAME: ends the script with status 1 and one line on
# standard error: NAME gave no figures (when it failed, a line before says
# why).
nothing_from() {
  echo "$me: no figures from $1" >&2
  exit 1
}

# built NAME: ends the script with one line on standard error unless the
# benchmark NAME is built.
built() {
  [ -x "$build/bench/$1" ] ||
    { echo "$me: $1 is not built in $build (scripts/build builds the benchmarks with libbenchmark-dev)" >&2; exit 1; }
}

# need_nginx: sets `nginx` and `rtmp_module` to the nginx that
# scripts/setup-deps unpacks into the checkout (`top`/.cache/nginx) and its
# RTMP module; ends the script with one line on standard error when either
# is missing.
need_nginx() {
  local root=$top/.cache/nginx
  nginx=$root/usr/sbin/nginx
  rtmp_module=$root/usr/lib/nginx/modules/ngx_rtmp_module.so
  [[ -x $nginx && -r $rtmp_module ]] ||
    { echo "$me: nginx with its RTMP module is missing from $root (run scripts/setup-deps)" >&2; exit 1; }
}

# nginx_quoted PATH: PATH as one quoted string of an nginx configuration, so
# that a space or a ';' in it does not split it; inside the quotes nginx
# takes \" and \\ for the characters themselves.
nginx_quoted() {
  local s=${1//\\/\\\\}
  printf '"%s"' "${s//\"/\\\"}"
}

check_cores "$cores"
long_n=${MIREVO_BENCH_LONG:-330}
short_n=${MIREVO_BENCH_SHORT:-30}
runs=${MIREVO_BENCH_RUNS:-3}
export LP_NUM_THREADS=$threads

# "cpu_s real_s" of one ffmpeg run putting out N frames: ffmpeg_run N ARGS...
# (the last argument is the output).
ffmpeg_run() {
  local n=$1
  shift
  local out
  # shellcheck disable=SC2086 # ffmpeg_env: VAR=VALUE words for ffmpeg's environment
  out=$(env ${ffmpeg_env:-} taskset -c "$cores" ffmpeg -hide_banner -nostats -benchmark -filter_threads "$threads" \
    -filter_complex_threads "$threads" "${@:1:$#-1}" -frames:v "$n" "${@: -1}" 2>&1) ||
    { failure ffmpeg $? "$out"; return; }
  awk '/bench: utime=/ {
    for (i = 1; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] + 0 }
    printf "%.6f %.6f\n", v["utime"] + v["stime"], v["rtime"] }' <<<"$out"
}

# "cpu_ms real_ms" per frame of ffmpeg in steady state: ffmpeg_steady ARGS...
ffmpeg_steady() {
  local l s=
  l=$(ffmpeg_run "$long_n" "$@")
  [[ -z $l ]] || s=$(ffmpeg_run "$short_n" "$@")
  _steady "$l" "$s" 1
}

# "cpu_ms real_ms" per frame of a Google Benchmark case in steady state:
# gbench_steady BINARY CASE [VAR=VALUE...] (the variables go to its
# environment). The case runs MIREVO_BENCH_ITERATIONS frames.
gbench_steady() {
  local bin=$1 name=$2
  shift 2
  local l s=
  l=$(_gbench_run "$bin" "$name" "$long_n" "$@")
  [[ -z $l ]] || s=$(_gbench_run "$bin" "$name" "$short_n" "$@")
  _steady "$l" "$s" 1
}

# "cpu_s real_s" of N iterations of one case.
_gbench_run() {
  local bin=$1 name=$2 n=$3
  shift 3
  pinned "${bin##*/} $name" env "$@" MIREVO_BENCH_ITERATIONS="$n" "$bin" --benchmark_filter="^$name(/|\$)" \
    --benchmark_format=csv |
    awk -F, -v n="$n" -v name="$name" 'index($1, "\"" name) == 1 || index($1, name) == 1 {
      f = $5 == "ms" ? 1e-3 : $5 == "us" ? 1e-6 : $5 == "ns" ? 1e-9 : 1
      printf "%.6f %.6f\n", $4 * f * n, $3 * f * n }'
}

# Per-frame milliseconds from a long and a short run ("cpu_s real_s" each);
# "failed failed" when a run gave no figures (the program failed or printed
# nothing), so that it is never counted as a frame that cost nothing.
_steady() {
  local d
  d=$(awk -v l="$1" -v s="$2" -v L="$long_n" -v S="$short_n" 'BEGIN {
    if (split(l, a, " ") < 2 || split(s, b, " ") < 2) { print "failed failed"; exit }
    printf "%.3f %.3f\n", 1000 * (a[1] - b[1]) / (L - S), 1000 * (a[2] - b[2]) / (L - S) }')
  if [[ $d == failed* ]]; then echo "$d"; else measured $d; fi
}

# measured CPU [REAL]: the figures as given, or "unmeasurable:<why>" in
# place of each when they are not a measurement: a value that is not
# positive (a difference whose second run took as long as the first or
# longer), or a real time below the CPU time when `cores` is one core.
# Words that are not figures ("failed", "unmeasurable:…") pass unchanged.
measured() {
  local why
  why=$(awk -v c="$1" -v r="${2-}" -v one="$((threads == 1))" 'BEGIN {
    if (c !~ /^-?[0-9.]+$/ || (r != "" && r !~ /^-?[0-9.]+$/)) exit
    if (c <= 0 || (r != "" && r <= 0)) print "the difference of the two runs is not positive"
    else if (one && r != "" && r < c) print "real time below CPU time on one core" }')
  if [[ -n $why ]]; then
    why="unmeasurable:${why// /_}"
    echo "$why${2+ $why}"
  else
    echo "$1${2+ $2}"
  fi
}

# ratio A B: A / B, or the first "unmeasurable:<why>" of the two, or
# "failed".
ratio() {
  local v
  for v in "$1" "$2"; do
    if [[ $v == unmeasurable:* ]]; then
      echo "$v"
      return
    fi
  done
  awk -v a="$1" -v b="$2" 'BEGIN {
    if (a ~ /^-?[0-9.]+$/ && b ~ /^-?[0-9.]+$/ && b > 0) printf "%.3f\n", a / b; else print "failed" }'
}

# A figure to print: a number with two decimals, "not measurable: <why>"
# for an "unmeasurable:<why>" word, "-" for anything else (no figure).
figure() {
  if [[ $1 == unmeasurable:* ]]; then
    local why=${1#unmeasurable:}
    echo "not measurable: ${why//_/ }"
  else
    awk -v v="$1" 'BEGIN { if (v ~ /^-?[0-9.]+$/) printf "%.2f\n", v; else print "-" }'
  fi
}

# figures CPU REAL (as gbench_steady gives them): both, or "not measurable:
# <why>".
figures() {
  if [[ $1 == unmeasurable:* ]]; then figure "$1"; else echo "$*"; fi
}

# "min=… median=…" of numbers, one a line; lines that are not numbers
# (failed runs) are left out and counted ("failed=N"), and so are figures
# that are not a measurement ("not measurable in N runs: <why>").
min_median() {
  awk '$1 ~ /^-?[0-9.]+$/ { print $1; next } /^unmeasurable:/ { print "unmeasurable " $1; next } { ++f }
       END { if (f) print "failed " f }' | sort -g |
    awk '/^failed/ { f = $2; next } /^unmeasurable/ { u++; why = substr($2, 14); gsub(/_/, " ", why); next }
      { v[++n] = $1 }
      END { if (n) printf "min=%.2f median=%.2f", v[1], v[int((n + 1) / 2)]
            else if (u) printf "not measurable: %s", why; else printf "min=- median=-"
            if (n && u) printf " (not measurable in %d of %d runs: %s)", u, n + u, why
            if (f) printf " failed=%d", f }'
}

# compare NAME OURS_CMD FFMPEG_NAME FFMPEG_ARGS...: `runs` alternating
# repetitions of ours (OURS_CMD, a command printing "cpu_ms real_ms") and
# of ffmpeg, then one line with both sides' CPU per frame and the ratio of
# each repetition (min and median), and one with the real time. With
# `tuned_env` set (VAR=VALUE words), each repetition also runs ffmpeg in
# that environment (an allocator tuned for it), both ffmpeg figures are
# printed and the ratio is taken against the tuned one.
compare() {
  local name=$1 ours=$2 ffname=$3
  shift 3
  local o f t oc=() fc=() tc=() orl=() frl=() trl=() ratio=()
  for _ in $(seq "$runs"); do
    o=$(eval "$ours")
    f=$(ffmpeg_steady "$@")
    oc+=("${o% *}") orl+=("${o#* }") fc+=("${f% *}") frl+=("${f#* }")
    if [[ -n ${tuned_env:-} ]]; then
      t=$(ffmpeg_env=$tuned_env ffmpeg_steady "$@")
      tc+=("${t% *}") trl+=("${t#* }")
      f=$t
    fi
    ratio+=("$(ratio "${o% *}" "${f% *}")")
  done
  no_figures_of "$name: ours" "${oc[@]}"
  no_figures_of "$name: ffmpeg" "${fc[@]}"
  no_figures_of "$name: ffmpeg tuned allocator" "${tc[@]}"
  local tuned_cpu='' tuned_real='' against=ffmpeg
  if [[ -n ${tuned_env:-} ]]; then
    tuned_cpu=" | ffmpeg tuned allocator $(printf '%s\n' "${tc[@]}" | min_median)"
    tuned_real=" | ffmpeg tuned allocator $(printf '%s\n' "${trl[@]}" | min_median)"
    against="ffmpeg(tuned allocator)"
  fi
  printf '%s: cpu_ms_per_frame ours %s | ffmpeg %s %s%s | ratio ours/%s %s\n' "$name" \
    "$(printf '%s\n' "${oc[@]}" | min_median)" "$ffname" "$(printf '%s\n' "${fc[@]}" | min_median)" \
    "$tuned_cpu" "$against" "$(printf '%s\n' "${ratio[@]}" | min_median)"
  printf '%s: real_ms_per_frame ours %s | ffmpeg %s%s\n' "$name" "$(printf '%s\n' "${orl[@]}" | min_median)" \
    "$(printf '%s\n' "${frl[@]}" | min_median)" "$tuned_real"
}

# For benchmarks that time their own runs: `runs` steady-state runs of
# ffmpeg alone, one line with the CPU and real time per frame (min and
# median), and ffmpeg_cpu_median and ffmpeg_real_median set.
# ffmpeg_alone NAME ARGS...
ffmpeg_alone() {
  local name=$1 f fc=() frl=()
  shift
  for _ in $(seq "$runs"); do
    f=$(ffmpeg_steady "$@")
    fc+=("${f% *}") frl+=("${f#* }")
  done
  no_figures_of "ffmpeg $name" "${fc[@]}"
  ffmpeg_cpu_median=$(printf '%s\n' "${fc[@]}" | _median)
  ffmpeg_real_median=$(printf '%s\n' "${frl[@]}" | _median)
  printf 'ffmpeg %s: cpu_ms_per_frame %s real_ms_per_frame %s\n' "$name" \
    "$(printf '%s\n' "${fc[@]}" | min_median)" "$(printf '%s\n' "${frl[@]}" | min_median)"
}

# no_figures_of WHAT WORD...: WHAT is noted as having no figure when
# there are words and every one is "failed" (each of its runs failed).
no_figures=()
no_figures_of() {
  local what=$1 w
  shift
  (($#)) || return 0
  for w; do [[ $w == failed ]] || return 0; done
  no_figures+=("$what")
}

# finish: status 1, with one line on standard error naming them, when a
# comparison had no figure on one side (the lines above say why its runs
# failed); else nothing.
finish() {
  if ((${#no_figures[@]})); then
    local list
    printf -v list '%s; ' "${no_figures[@]}"
    echo "$me: every run failed for ${list%; }" >&2
    exit 1
  fi
}

# The median of the figures, one a line; when there is none, the first
# "unmeasurable:<why>" word, else "failed".
_median() {
  awk '$1 ~ /^-?[0-9.]+$/ { print; next } /^unmeasurable:/ && !u { u = $1 } END { if (u) print u }' | sort -g |
    awk '/^unmeasurable:/ { u = $1; next } { v[++n] = $1 }
      END { print (n ? v[int((n + 1) / 2)] : u ? u : "failed") }'
}

# after_start LINE FIELD: the median of FIELD in LINE, the line a benchmark
# prints for its runs in one process ("… frames=N runs=R: … FIELD min=…
# median=M …"), as a steady-state figure, or "unmeasurable:<why>" when it is
# not one, or "failed". The first run carries the process's start-up (GL
# set-up, the first draws' code generation), so the median leaves it out
# only when most runs come after it (3 or more); and, as for ffmpeg's short
# run, fewer than SHORT frames a run are too few to be past the start-up.
after_start() {
  local m n r
  m=$(sed -n "s/.*$2 min=[0-9.]* median=\([0-9.]*\).*/\1/p" <<<"$1")
  n=$(sed -n 's/.* frames=\([0-9]*\) runs=[0-9]*:.*/\1/p' <<<"$1")
  r=$(sed -n 's/.* frames=[0-9]* runs=\([0-9]*\):.*/\1/p' <<<"$1")
  if [[ -z $m || -z $n || -z $r ]]; then
    echo failed
  elif ((r < 3)); then
    echo "unmeasurable:fewer_than_3_runs_in_one_process_(${r}),_the_first_carries_its_start-up"
  elif ((n < short_n)); then
    too_few "$n"
  else
    echo "$m"
  fi
}

# too_few N: the word for a figure from runs of N frames, fewer than SHORT.
too_few() {
  echo "unmeasurable:fewer_than_${short_n}_frames_a_run_(${1}),_too_few_to_leave_the_start-up_out"
}

# "ratio ours/ffmpeg, cpu_ms_per_frame medians: …" from our median (a
# figure or an "unmeasurable:<why>" word) and ffmpeg_cpu_median; ratio_line
# OURS real compares with ffmpeg_real_median.
ratio_line() {
  local b=$ffmpeg_cpu_median what=cpu_ms_per_frame
  if [[ ${2:-} == real ]]; then b=$ffmpeg_real_median what=real_ms_per_frame; fi
  echo "ratio ours/ffmpeg, $what medians: $(figure "$(ratio "$(measured "$1")" "$(measured "$b")")")"
}

# The line that closes every comparison.
conditions() {
  echo "steady state ($long_n frames minus $short_n), $runs alternating runs, cores $cores," \
    "LP_NUM_THREADS=$threads, ffmpeg -filter_threads $threads; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
}

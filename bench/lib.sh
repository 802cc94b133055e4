# shellcheck shell=bash
# Shared by the benchmark scripts in this folder (sourced, not run).
#
#   bench_setup NAME TARGET...   builds the targets in build-bench/ (Release), makes the work folder
#                                $WORK (under $BENCH_DIR, default /tmp) and removes it, and stops
#                                nginx, on exit (KEEP=1 keeps it)
#   timed CMD...                 runs CMD once; sets WALL (seconds) and PEAK (largest process, KiB);
#                                the command's output goes to $LOG, or to $OUT when that is set
#   record LABEL                 adds the last WALL and PEAK to LABEL's runs
#   median LABEL / worst_peak LABEL / spread LABEL   figures over LABEL's runs
#   drop_caches                  flushes and drops the page cache when the kernel lets us
#   warm PATH...                 reads every file below the paths once
#   machine_note                 one line: date, cores, load average, whether caches can be dropped

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_build=$bench_root/build-bench

source "$bench_root/scripts/lib/nginx.sh"

bench_cleanup() {
  stop_nginx
  if [ -n "${WORK:-}" ] && [ -d "$WORK" ]; then
    if [ "${KEEP:-0}" = 1 ]; then echo "(kept $WORK)"; else rm -rf "$WORK"; fi
  fi
}

bench_setup() {
  local name=$1
  shift
  echo "== building ($*) in build-bench (Release)"
  cmake -S "$bench_root" -B "$bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DWRENPATCH_TESTS=OFF >/dev/null
  ninja -C "$bench_build" "$@" >/dev/null
  WP=$bench_build/tools/wrenpatch/wrenpatch
  GENTREE=$bench_build/bench/gentree
  local parent=${BENCH_DIR:-${TMPDIR:-/tmp}}
  mkdir -p "$parent"
  WORK=$(mktemp -d "$parent/wren-bench-$name.XXXXXX")
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
  LOG=$WORK/commands.log
  : >"$LOG"
}

# Wall time from a monotonic-enough nanosecond clock around the command; peak memory from GNU time
# (the largest single process the command waited for). The command's output goes to $LOG.
timed() {
  local t0 t1
  t0=$(date +%s%N)
  if ! /usr/bin/time -f '%M' -o "$WORK/.time" "$@" >>"${OUT:-$LOG}" 2>>"$LOG"; then
    echo "failed: $*" >&2
    tail -n 20 "$LOG" >&2
    return 1
  fi
  t1=$(date +%s%N)
  WALL=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
  PEAK=$(tail -n 1 "$WORK/.time")
}

declare -A RUNS_WALL RUNS_PEAK
record() {
  RUNS_WALL[$1]="${RUNS_WALL[$1]:-} $WALL"
  RUNS_PEAK[$1]="${RUNS_PEAK[$1]:-} $PEAK"
}
# The median, spread and worst peak of what `record` kept under a name; "-" (and an empty peak)
# for a name with no runs (a part of a bench that was asked to run no times).
median() {
  tr ' ' '\n' <<<"${RUNS_WALL[$1]:-}" | { grep . || true; } | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
spread() {
  tr ' ' '\n' <<<"${RUNS_WALL[$1]:-}" | { grep . || true; } | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { if (NR) printf "%s-%s", lo, hi; else printf "-" }'
}
worst_peak() {
  tr ' ' '\n' <<<"${RUNS_PEAK[$1]:-}" | { grep . || true; } | sort -g | tail -n 1
}
# a / b with two decimals; "-" when either was not measured.
ratio() {
  case "$1$2" in *-*|'') echo "-"; return ;; esac
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'
}
mib() { case "$1" in -|'') echo "-" ;; *) awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }' ;; esac; }
mib_bytes() { case "$1" in -|'') echo "-" ;; *) awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }' ;; esac; }
# "met" or "MISSED": is a <= b * factor?
verdict() {
  case "$1$2" in *-*|'') echo "not measured"; return ;; esac
  awk -v a="$1" -v b="$2" -v f="$3" 'BEGIN { print (a <= b * f) ? "met" : "MISSED" }'
}

CAN_DROP=unknown
drop_caches() {
  sync
  if [ "${DROP:-1}" != 0 ] && (echo 3 >/proc/sys/vm/drop_caches) 2>/dev/null; then
    CAN_DROP=yes
    return 0
  fi
  CAN_DROP=no
  return 1
}

# The value of "key=value" in a file of such lines.
value_of() { sed -n "s/^$1=//p" "$2" | tail -n 1; }

warm() { find "$@" -type f -print0 | xargs -0 -r cat >/dev/null; }

machine_note() {
  printf '%s, %s cores, load average %s' "$(date -u '+%Y-%m-%d %H:%M UTC')" "$(nproc)" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
}

# One row of a result table: label, median wall, spread, peak (KiB figure already in MiB, or
# empty), then free text.
row() {
  local label=$1 wall=$2 range=$3 peak=$4
  shift 4
  [ -n "$peak" ] && peak="$peak MiB"
  printf '%-46s %9s s  %-15s %11s  %s\n' "$label" "$wall" "$range" "$peak" "$*"
}
header() {
  printf '%-46s %11s  %-15s %11s  %s\n' "" "median" "min-max" "peak RSS" "$1 ($RUNS runs each)"
}

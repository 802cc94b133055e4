#!/usr/bin/env bash
# What an update costs a player over a far link when the release changed its big files in many
# scattered places, beside what a binary delta of each whole file would cost.
#
# One sample game (gentree make, SIZE_MIB), release 1 published and installed; then for each
# mutation in MUTATIONS ("scatter": gentree mutate-scatter, a few hundred small edits through each
# pack; "5" and "10": gentree mutate --percent 5 / 10) release 2 is published into a copy of the
# release 1 store and a copy of the installed game is updated through latency_relay (LINK: "D:R",
# D ms each way at R Mbit/s; see latency.sh). Rows per mutation:
#   chunks only    the update's bytes from nginx (bodies, as install.sh counts them), its wall
#                  time, its bandwidth bound (the bytes that crossed the link towards the client
#                  at the link's rate), the client's peak memory, and the publish time of
#                  release 2;
#   with deltas    the same from a store published with deltas, when the publisher makes them
#                  (its help offers --no-deltas; the chunk-only row then passes --no-deltas);
#   whole-file     the floor: every changed or added file of release 2 compressed on its own,
#   floor          `zstd -19 --long=N --patch-from=OLD NEW` (a new file without OLD), N the
#                  smallest window that covers the old and the new file (at most the largest
#                  window zstd takes), summed; each delta is decoded again and compared.
#
#   SIZE_MIB=256 LEVEL=9 LINK=20:200 MUTATIONS="scatter 5 10" EDITS=300 JOBS=4 WP_CAP=900
#   WRENPATCH=<another wrenpatch binary> bench/deltas.sh    (BENCH_DIR: where the data goes;
#   KEEP=1 keeps it)
# JOBS bounds the zstd processes of the floor that run at once (the machine may be shared).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
SIZE_MIB=${SIZE_MIB:-256}
LEVEL=${LEVEL:-9}
LINK=${LINK:-20:200}
MUTATIONS=${MUTATIONS:-scatter 5 10}
EDITS=${EDITS:-300}
JOBS=${JOBS:-4}
WP_CAP=${WP_CAP:-900}
delay=${LINK%%:*}
rate=${LINK##*:}
# The largest window (log2) the 64-bit zstd command line takes for --long.
ZSTD_MAX_WLOG=31

# WRENPATCH=PATH times another build of the tool; by default the one build-bench makes.
if [ -n "${WRENPATCH:-}" ]; then
  bench_setup deltas gentree latency_relay
  WP=$WRENPATCH
else
  bench_setup deltas wrenpatch_cli gentree latency_relay
fi
RELAY=$bench_build/bench/latency_relay
RELAY_NICE=()
if nice -n -10 true 2>/dev/null; then RELAY_NICE=(nice -n -10); fi
RELAY_PID=
stop_relay() {
  if [ -n "$RELAY_PID" ]; then
    kill -TERM "$RELAY_PID" 2>/dev/null || true
    wait "$RELAY_PID" 2>/dev/null || true
    RELAY_PID=
  fi
}
trap 'stop_relay; bench_cleanup' EXIT

DELTAS=no
if "$WP" publish --help 2>&1 | grep -q -- '--no-deltas'; then DELTAS=yes; fi
link_note="link: $delay ms each way, $rate Mbit/s (latency_relay)"
echo "== $(machine_note); $link_note; publisher makes deltas: $DELTAS"

srv=$WORK/srv
mkdir -p "$srv"
start_nginx "$srv" "$WORK"
nginx_port=${NGINX_URL##*:}

start_relay() {
  local out=$WORK/relay.out
  "${RELAY_NICE[@]}" "$RELAY" serve --target "$nginx_port" --delay-ms "$delay" --rate-mbit "$rate" \
    --seconds "$((WP_CAP + 60))" >"$out" 2>&1 &
  RELAY_PID=$!
  for _ in $(seq 100); do
    if grep -q '^listening' "$out"; then
      RELAY_URL=http://$(sed -n 's/^listening //p' "$out")
      return 0
    fi
    sleep 0.05
  done
  echo "the relay did not start: $(cat "$out")" >&2
  exit 1
}

# Publishes $WORK/$2 as release $3 into store $1 (under the served folder); extra arguments go to
# publish. Sets PUBLISH (seconds).
publish() {
  local store=$1 tree=$2 version=$3
  shift 3
  timed "$WP" publish --input "$WORK/$tree" --output "$srv/$store" --version "$version" \
    --launch bin/wren-sagas --level "$LEVEL" --progress none "$@"
  PUBLISH=$WALL
}

# Updates a copy of the installed release 1 from store $1 through a fresh relay and checks it
# against tree $2. Sets WALL, PEAK, BODY and MANIFEST (nginx: all bodies, and the manifest's),
# DOWN (relay, towards the client), BOUND.
update_over_link() {
  local store=$1 tree=$2 status=0 t0 t1
  rm -rf "$WORK/upd"
  cp -a "$WORK/base" "$WORK/upd"
  # The installed game is on the disk, not in the page cache waiting for the update's flushes.
  sync
  start_relay
  nginx_clear_log
  t0=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$WORK/.time" timeout -k 5 "$WP_CAP" "$WP" update --game "$WORK/upd" \
    --url "$RELAY_URL/$store" --progress none >>"$LOG" 2>&1 || status=$?
  t1=$(date +%s%N)
  stop_relay
  if [ "$status" != 0 ]; then
    echo "the update from $store failed ($status)" >&2
    tail -n 20 "$LOG" >&2
    exit 1
  fi
  WALL=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
  PEAK=$(tail -n 1 "$WORK/.time")
  BODY=$(nginx_bytes_sent)
  MANIFEST=$(awk '$2 ~ /latest\.json$/ { s += $1 } END { print s + 0 }' "$NGINX_LOG")
  DOWN=$(tr ' ' '\n' <<<"$(grep '^relay:' "$WORK/relay.out")" | sed -n 's/^down_bytes=//p')
  BOUND=$(at_rate "$DOWN")
  diff -r -q --exclude=.wren "$WORK/$tree" "$WORK/upd" >/dev/null ||
    { echo "the update from $store differs from $tree" >&2; exit 1; }
  rm -rf "$WORK/upd"
}

kib_bytes() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1024 }'; }

# Seconds that BYTES take at the link's rate.
at_rate() { awk -v b="$1" -v r="$rate" 'BEGIN { printf "%.3f", b * 8 / (r * 1e6) }'; }

# The floor of one file: its delta against its old version (or its compression alone when it is
# new), decoded again and compared. Prints its size. Called by xargs: OLD_TREE NEW_TREE REL.
floor_one() {
  local old=$1/$3 new=$2/$3 out wlog size
  out=$(mktemp "$WORK/floor/d.XXXXXX")
  size=$(stat -c %s "$new")
  if [ -f "$old" ]; then
    size=$((size + $(stat -c %s "$old")))
  fi
  wlog=10
  while [ $((1 << wlog)) -lt "$size" ] && [ "$wlog" -lt "$ZSTD_MAX_WLOG" ]; do wlog=$((wlog + 1)); done
  if [ -f "$old" ]; then
    # (zstd prints its notes on tuning a patch at level 19 even when quiet: they go to the log.)
    zstd -q -19 --long="$wlog" --memory=$((1 << wlog)) --patch-from="$old" -f "$new" -o "$out" \
      2>>"$WORK/floor/zstd.log"
    zstd -q -d --long="$wlog" --memory=$((1 << wlog)) --patch-from="$old" -c "$out" | cmp -s - "$new"
  else
    zstd -q -19 --long="$wlog" --memory=$((1 << wlog)) -f "$new" -o "$out"
    zstd -q -d --long="$wlog" --memory=$((1 << wlog)) -c "$out" | cmp -s - "$new"
  fi || { echo "the floor's delta of $3 does not decode to it" >&2; exit 1; }
  stat -c %s "$out"
  rm -f "$out"
}
export -f floor_one
export WORK ZSTD_MAX_WLOG

# The whole-file floor of tree $1 against v1: sets FLOOR (bytes), FLOOR_FILES (changed and added,
# "C+A"), FLOOR_TIME (seconds, with JOBS at once).
whole_file_floor() {
  local tree=$WORK/$1 list=$WORK/floor.list changed=0 added=0 rel t0 t1
  mkdir -p "$WORK/floor"
  : >"$list"
  while IFS= read -r -d '' rel; do
    if [ ! -f "$WORK/v1/$rel" ]; then
      added=$((added + 1))
    elif cmp -s "$WORK/v1/$rel" "$tree/$rel"; then
      continue
    else
      changed=$((changed + 1))
    fi
    printf '%s\0' "$rel" >>"$list"
  done < <(cd "$tree" && find . -type f -printf '%P\0' | sort -z)
  t0=$(date +%s%N)
  FLOOR=$(xargs -0 -r -n 1 -P "$JOBS" bash -c 'floor_one "$@"' _ "$WORK/v1" "$tree" <"$list" |
    awk '{ s += $1 } END { print s + 0 }')
  t1=$(date +%s%N)
  FLOOR_TIME=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')
  FLOOR_FILES="$changed changed + $added new"
}

echo "== release 1: a $SIZE_MIB MiB game, published at zstd level $LEVEL and installed"
"$GENTREE" make "$WORK/v1" --size-mib "$SIZE_MIB" --seed 1 | tee -a "$LOG"
publish r1 v1 1
echo "publish of release 1: $PUBLISH s"
"$WP" update --game "$WORK/base" --url "$NGINX_URL/r1" --progress none >>"$LOG" 2>&1

RESULTS=()
# One row: label, MiB from nginx, update s, bound s, peak MiB, publish s, then free text.
line() {
  local fields=("${@:1:6}")
  shift 6
  RESULTS+=("$(printf '%-30s %12s %9s %9s %9s %9s  %s' "${fields[@]}" "$*")")
  echo "${RESULTS[-1]}"
}
for m in $MUTATIONS; do
  case $m in
    scatter) what="scattered edits ($EDITS a pack)"; mutate=(mutate-scatter --edits "$EDITS") ;;
    [0-9]*) what="$m% changed"; mutate=(mutate --percent "$m") ;;
    *) echo "unknown mutation $m (scatter or a percentage)" >&2; exit 2 ;;
  esac
  echo "== $what: release 2"
  rm -rf "$WORK/v2-$m"
  cp -a "$WORK/v1" "$WORK/v2-$m"
  "$GENTREE" "${mutate[0]}" "$WORK/v2-$m" "${mutate[@]:1}" --seed 2 | tee -a "$LOG"

  chunk_args=()
  [ "$DELTAS" = yes ] && chunk_args=(--no-deltas)
  rm -rf "$srv/$m"
  cp -a "$srv/r1" "$srv/$m"
  publish "$m" "v2-$m" 2 "${chunk_args[@]}"
  warm "$srv/$m"
  echo "== $what: update over the link, chunks only"
  update_over_link "$m" "v2-$m"
  line "$m: chunks only" "$(mib_bytes "$BODY")" "$WALL" "$BOUND" "$(mib "$PEAK")" "$PUBLISH" \
    "$(mib_bytes "$DOWN") MiB crossed the link; the manifest $(kib_bytes "$MANIFEST") KiB of it"
  chunk_body=$BODY
  rm -rf "$srv/$m"

  if [ "$DELTAS" = yes ]; then
    cp -a "$srv/r1" "$srv/$m-d"
    publish "$m-d" "v2-$m" 2
    warm "$srv/$m-d"
    echo "== $what: update over the link, with deltas"
    update_over_link "$m-d" "v2-$m"
    line "$m: with deltas" "$(mib_bytes "$BODY")" "$WALL" "$BOUND" "$(mib "$PEAK")" "$PUBLISH" \
      "$(mib_bytes "$DOWN") MiB crossed the link; the manifest $(kib_bytes "$MANIFEST") KiB;" \
      "$(ratio "$BODY" "$chunk_body")x chunk-only's bytes: never above:" \
      "$(verdict "$BODY" "$chunk_body" 1)"
    rm -rf "$srv/$m-d"
  else
    line "$m: with deltas" "-" "-" "-" "-" "-" "the publisher makes none (no --no-deltas in its help)"
  fi

  echo "== $what: the whole-file floor (zstd -19 --patch-from, $JOBS at once)"
  whole_file_floor "v2-$m"
  line "$m: whole-file floor" "$(mib_bytes "$FLOOR")" "-" "$(at_rate "$FLOOR")" "-" "-" \
    "$FLOOR_FILES files; chunk-only fetched $(ratio "$chunk_body" "$FLOOR")x this; made in $FLOOR_TIME s"
  rm -rf "$WORK/v2-$m"
done

echo
echo "$SIZE_MIB MiB game, zstd level $LEVEL; $link_note; $(machine_note)"
printf '%-30s %12s %9s %9s %9s %9s  %s\n' "" "from nginx" "update" "bound" "peak RSS" "publish" ""
printf '%-30s %12s %9s %9s %9s %9s  %s\n' "" "MiB" "s" "s" "MiB" "s" ""
printf '%s\n' "${RESULTS[@]}"
echo "from nginx: response bodies (its log); bound: the bytes that crossed the link towards the" \
  "client at its rate (for the floor: its bytes at the rate); publish: release 2 into a copy of" \
  "release 1's store"

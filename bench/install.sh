#!/usr/bin/env bash
# Install, update and repair of one ~1.5 GiB game served by nginx on 127.0.0.1, side by side with
# casync (its chunk store and indexes served by the same nginx):
#   fresh install  `wrenpatch update` into an empty folder vs `casync extract`, vs the disk bound:
#                  the same bytes (all files in one) written by `dd bs=4M conv=fdatasync`;
#   update         about 10% of the bytes changed (gentree mutate): `wrenpatch update` of a copy
#                  of the installed game vs `casync extract --seed=<old folder>` into a new folder,
#                  and the bytes each took from nginx;
#   repair         `wrenpatch update --repair` of the intact installation vs b3sum over its files.
# Goals: fresh install >= 5x faster than casync and within 1.5x of the disk bound; update >= 3x
# faster than casync with at most 1.2x its bytes; repair no slower than b3sum.
#
# Before every timed run the page cache is flushed and dropped (when the kernel allows it; DROP=0
# skips it) and then the server's store, and for dd the source, are read into it again: the disk
# then serves only what the client itself reads and writes. wrenpatch flushes every file it writes
# to the disk; casync does not, so its figure is shown with and without a `sync` afterwards.
#
#   SIZE_MIB=1536 LEVEL=9 RUNS=3 CASYNC_RUNS=3 REPAIR_RUNS=5 bench/install.sh  (BENCH_DIR, KEEP=1)
# casync takes 25 to 70 seconds a run at full size here (it fetches one chunk at a time): lower
# CASYNC_RUNS for a quicker run. The repair phase is short and noisy (it reads from the disk) and
# runs REPAIR_RUNS times.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
SIZE_MIB=${SIZE_MIB:-1536}
LEVEL=${LEVEL:-9}
RUNS=${RUNS:-3}
CASYNC_RUNS=${CASYNC_RUNS:-$RUNS}
REPAIR_RUNS=${REPAIR_RUNS:-5}

bench_setup install wrenpatch_cli gentree
store=$WORK/store
echo "== two releases of a $SIZE_MIB MiB game (the second with about 10% of its bytes changed)"
"$GENTREE" make "$WORK/v1" --size-mib "$SIZE_MIB" --seed 1 >>"$LOG"
cp -a "$WORK/v1" "$WORK/v2"
"$GENTREE" mutate "$WORK/v2" --percent 10 --seed 2 | tee -a "$LOG"
echo "== publishing release 1 (zstd level $LEVEL) and making both casync indexes"
timed "$WP" publish --input "$WORK/v1" --output "$store" --version 1 --launch bin/wren-sagas \
  --level "$LEVEL"
echo "wrenpatch publish: $WALL s"
for v in v1 v2; do
  timed casync make --store="$store/default.castr" "$store/$v.caidx" "$WORK/$v"
  echo "casync make $v: $WALL s"
done
start_nginx "$store" "$WORK"
castr=$NGINX_URL/default.castr

# A clean page cache, then the server's files back in it (and the given paths too).
prepare() {
  sync
  drop_caches || true
  warm "$store" "$@"
  nginx_clear_log
}

# The peer's figures stay "-" when it runs no times (CASYNC_RUNS=0).
fresh_ca_bytes=-
update_ca_bytes=-
echo "== fresh install, $RUNS runs each"
# The disk bound's source: every file of the release in one file, so that nothing but the write
# itself is timed (a pipe from cat costs more than the disk here).
(cd "$WORK/v1" && find . -type f -print0 | sort -z | xargs -0 cat) >"$WORK/v1.all"
for r in $(seq "$RUNS"); do
  rm -rf "$WORK/wp-fresh" "$WORK/raw"
  prepare
  timed "$WP" update --game "$WORK/wp-fresh" --url "$NGINX_URL" --progress none
  record fresh_wp
  fresh_wp_bytes=$(nginx_bytes_sent)
  if [ "$r" -le "$CASYNC_RUNS" ]; then
    rm -rf "$WORK/ca-fresh"
    prepare
    timed casync extract --store="$castr" "$NGINX_URL/v1.caidx" "$WORK/ca-fresh"
    record fresh_ca
    fresh_ca_bytes=$(nginx_bytes_sent)
    extract=$WALL
    timed sync
    WALL=$(awk -v a="$extract" -v b="$WALL" 'BEGIN { printf "%.3f", a + b }')
    record fresh_ca_sync
  fi
  rm -rf "$WORK/raw"
  prepare "$WORK/v1.all"
  timed dd if="$WORK/v1.all" of="$WORK/raw" bs=4M conv=fdatasync status=none
  record fresh_dd
done
rm -rf "$WORK/raw" "$WORK/v1.all"
diff -r -q --exclude=.wren "$WORK/v1" "$WORK/wp-fresh" >/dev/null ||
  { echo "the wrenpatch installation differs from release 1" >&2; exit 1; }

echo "== publishing release 2; update, $RUNS runs each"
"$WP" publish --input "$WORK/v2" --output "$store" --version 2 --launch bin/wren-sagas \
  --level "$LEVEL" >>"$LOG" 2>&1
"$WP" plan --game "$WORK/wp-fresh" --url "$NGINX_URL" |
  sed -n 's/.*"download_total":\([0-9]*\).*/\1/p' >"$WORK/planned"
for r in $(seq "$RUNS"); do
  rm -rf "$WORK/wp-update"
  cp -a "$WORK/wp-fresh" "$WORK/wp-update"
  prepare
  timed "$WP" update --game "$WORK/wp-update" --url "$NGINX_URL" --progress none
  record update_wp
  update_wp_bytes=$(nginx_bytes_sent)
  if [ "$r" -le "$CASYNC_RUNS" ]; then
    rm -rf "$WORK/ca-update"
    prepare
    timed casync extract --store="$castr" --seed="$WORK/ca-fresh" "$NGINX_URL/v2.caidx" \
      "$WORK/ca-update"
    record update_ca
    update_ca_bytes=$(nginx_bytes_sent)
    extract=$WALL
    timed sync
    WALL=$(awk -v a="$extract" -v b="$WALL" 'BEGIN { printf "%.3f", a + b }')
    record update_ca_sync
  fi
done
diff -r -q --exclude=.wren "$WORK/v2" "$WORK/wp-update" >/dev/null ||
  { echo "the updated wrenpatch installation differs from release 2" >&2; exit 1; }
rm -rf "$WORK/wp-fresh" "$WORK/ca-fresh" "$WORK/ca-update" "$WORK/v1"

echo "== repair of the intact installation, $REPAIR_RUNS runs each"
game=$WORK/wp-update
list=$WORK/files.list
(cd "$game" && find . -path ./.wren -prune -o -type f -print0) | sort -z >"$list"
for r in $(seq "$REPAIR_RUNS"); do
  prepare
  timed "$WP" update --game "$game" --url "$NGINX_URL" --repair --progress none
  record repair_wp
  prepare
  timed sh -c 'cd "$1" && xargs -0 -a "$2" b3sum >/dev/null' sh "$game" "$list"
  record repair_b3
done

fresh_wp=$(median fresh_wp)
fresh_ca=$(median fresh_ca)
fresh_dd=$(median fresh_dd)
update_wp=$(median update_wp)
update_ca=$(median update_ca)
repair_wp=$(median repair_wp)
repair_b3=$(median repair_b3)
cache="page cache dropped before each run"
[ "$CAN_DROP" = yes ] || cache="page cache could NOT be dropped: sources and targets stay cached"
echo
echo "$SIZE_MIB MiB game, zstd level $LEVEL, casync runs $CASYNC_RUNS, repair runs $REPAIR_RUNS;" \
  "$cache; $(machine_note)"
header "bytes from nginx / note"
row "fresh: wrenpatch update" "$fresh_wp" "$(spread fresh_wp)" "$(mib "$(worst_peak fresh_wp)")" \
  "$(mib_bytes "$fresh_wp_bytes") MiB; $(ratio "$fresh_ca" "$fresh_wp")x faster than casync," \
  "$(ratio "$fresh_wp" "$fresh_dd")x the disk bound"
row "fresh: casync extract" "$fresh_ca" "$(spread fresh_ca)" "$(mib "$(worst_peak fresh_ca)")" \
  "$(mib_bytes "$fresh_ca_bytes") MiB"
row "fresh: casync extract + sync" "$(median fresh_ca_sync)" "$(spread fresh_ca_sync)" "" ""
row "fresh: disk bound, dd bs=4M conv=fdatasync" "$fresh_dd" "$(spread fresh_dd)" \
  "$(mib "$(worst_peak fresh_dd)")" ""
row "update: wrenpatch update" "$update_wp" "$(spread update_wp)" \
  "$(mib "$(worst_peak update_wp)")" "$(mib_bytes "$update_wp_bytes") MiB" \
  "(planned $(mib_bytes "$(cat "$WORK/planned")") MiB of chunks);" \
  "$(ratio "$update_ca" "$update_wp")x faster than casync"
row "update: casync extract --seed" "$update_ca" "$(spread update_ca)" \
  "$(mib "$(worst_peak update_ca)")" "$(mib_bytes "$update_ca_bytes") MiB"
row "update: casync extract --seed + sync" "$(median update_ca_sync)" "$(spread update_ca_sync)" \
  "" ""
row "repair: wrenpatch update --repair" "$repair_wp" "$(spread repair_wp)" \
  "$(mib "$(worst_peak repair_wp)")" "$(ratio "$repair_wp" "$repair_b3")x b3sum"
row "repair: b3sum over the same files" "$repair_b3" "$(spread repair_b3)" \
  "$(mib "$(worst_peak repair_b3)")" ""
echo "goal: fresh install >= 5x faster than casync: $(verdict "$fresh_wp" "$fresh_ca" 0.2)"
echo "goal: fresh install within 1.5x of the disk bound: $(verdict "$fresh_wp" "$fresh_dd" 1.5)"
echo "goal: update >= 3x faster than casync: $(verdict "$update_wp" "$update_ca" 0.3333)"
echo "goal: update bytes at most 1.2x casync's: $(verdict "$update_wp_bytes" "$update_ca_bytes" 1.2)"
echo "goal: repair no slower than b3sum: $(verdict "$repair_wp" "$repair_b3" 1)"

#!/usr/bin/env bash
# The upload of one ~1.5 GiB game's content store to a local S3-compatible object store (OpenStack
# Swift's S3 API on 127.0.0.1, scripts/lib/object-store.sh), side by side with `rclone copy` of the
# same folder to the same store:
#   first upload   into an empty bucket: `wrenpatch upload --jobs $JOBS` vs `rclone copy
#                  --transfers $JOBS`; wall time, MB/s, and the S3 requests the store answered;
#   again          the same command once more with everything already there (what a re-run after
#                  an interruption, or the next release's upload, pays for the objects it skips).
# Each run starts a fresh object store with an empty folder, so both tools write into the same
# state; the store's files (and the object store's own) stay in the page cache.
#
#   SIZE_MIB=1536 LEVEL=9 RUNS=3 JOBS=8 bench/upload.sh  (BENCH_DIR, KEEP=1)
# rclone comes from Debian's package, installed here when missing (the tests do not need it).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$bench_root/scripts/lib/object-store.sh"
SIZE_MIB=${SIZE_MIB:-1536}
LEVEL=${LEVEL:-9}
RUNS=${RUNS:-3}
JOBS=${JOBS:-8}

if ! command -v rclone >/dev/null; then
  echo "== installing rclone (Debian package)"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends rclone \
    >/dev/null
fi

bench_setup upload wrenpatch_cli gentree
trap 'stop_object_store; bench_cleanup' EXIT
store=$WORK/store
echo "== a $SIZE_MIB MiB game, published at zstd level $LEVEL"
"$GENTREE" make "$WORK/v1" --size-mib "$SIZE_MIB" --seed 1 >>"$LOG"
timed "$WP" publish --input "$WORK/v1" --output "$store" --version 1 --launch bin/wren-sagas \
  --level "$LEVEL"
rm -rf "$WORK/v1"
store_bytes=$(find "$store" -type f ! -name '.*' -printf '%s\n' | awk '{ s += $1 } END { print s }')
store_files=$(find "$store" -type f ! -name '.*' | wc -l)
echo "store: $store_files files, $(mib_bytes "$store_bytes") MiB"

# A fresh object store and bucket; the requests it has answered so far are in its log.
fresh_store() {
  stop_object_store
  rm -rf "$WORK/object-store"
  start_object_store "$WORK"
  object_store_bucket game
}
# REQUESTS: the S3 requests the store answered since the last call (every method).
SEEN=0
count_requests() {
  local n=0 m
  for m in GET HEAD PUT POST DELETE; do n=$((n + $(object_store_requests "$m"))); done
  REQUESTS=$((n - SEEN))
  SEEN=$n
}

wp_upload() {
  AWS_ACCESS_KEY_ID=$OBJECT_STORE_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$OBJECT_STORE_SECRET_KEY \
    timed "$WP" upload --store "$store" --to s3://game/live --endpoint "$OBJECT_STORE_ENDPOINT" \
    --jobs "$JOBS" --progress none
}
# rclone's remote from the environment only (no configuration file): an S3 remote of another
# provider, path-style addresses. An AWS_CA_BUNDLE in the environment makes rclone 1.60 refuse
# plain http ("unable to load custom CA bundle"): it is left out.
rclone_copy() {
  RCLONE_CONFIG_BENCH_TYPE=s3 RCLONE_CONFIG_BENCH_PROVIDER=Other \
    RCLONE_CONFIG_BENCH_ENDPOINT=$OBJECT_STORE_ENDPOINT RCLONE_CONFIG_BENCH_REGION=us-east-1 \
    RCLONE_CONFIG_BENCH_FORCE_PATH_STYLE=true RCLONE_CONFIG_BENCH_NO_CHECK_BUCKET=true \
    RCLONE_CONFIG_BENCH_ACCESS_KEY_ID=$OBJECT_STORE_ACCESS_KEY \
    RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY=$OBJECT_STORE_SECRET_KEY \
    timed env -u AWS_CA_BUNDLE rclone copy --config /dev/null --transfers "$JOBS" --checkers "$JOBS" \
    --exclude '.*' "$store" bench:game/live
}
# The bucket must hold every file of the store.
check_bucket() {
  local listed
  listed=$(curl -sf "$OBJECT_STORE_PUBLIC/game?prefix=live/" | wc -l)
  [ "$listed" = "$store_files" ] || { echo "$1: the bucket holds $listed of $store_files files" >&2; exit 1; }
}

warm "$store"
echo "== $RUNS runs each: first upload, then again with everything there"
for r in $(seq "$RUNS"); do
  for tool in wp rclone; do
    fresh_store
    SEEN=0
    load_before=$(cut -d' ' -f1 /proc/loadavg)
    if [ "$tool" = wp ]; then wp_upload; else rclone_copy; fi
    record "first_$tool"
    count_requests
    eval "first_${tool}_requests=$REQUESTS"
    check_bucket "$tool"
    if [ "$tool" = wp ]; then wp_upload; else rclone_copy; fi
    record "again_$tool"
    count_requests
    eval "again_${tool}_requests=$REQUESTS"
    echo "run $r $tool: load average before $load_before"
  done
done
stop_object_store

rate() { awk -v b="$store_bytes" -v s="$1" 'BEGIN { printf "%.0f MB/s", b / 1e6 / s }'; }
first_wp=$(median first_wp)
first_rclone=$(median first_rclone)
echo
echo "$SIZE_MIB MiB game: a store of $store_files files, $(mib_bytes "$store_bytes") MiB; zstd" \
  "level $LEVEL; $JOBS parallel requests; $(machine_note)"
header "S3 requests / note"
row "first: wrenpatch upload" "$first_wp" "$(spread first_wp)" "$(mib "$(worst_peak first_wp)")" \
  "$first_wp_requests; $(rate "$first_wp"); $(ratio "$first_rclone" "$first_wp")x faster than rclone"
row "first: rclone copy" "$first_rclone" "$(spread first_rclone)" \
  "$(mib "$(worst_peak first_rclone)")" "$first_rclone_requests; $(rate "$first_rclone")"
row "again: wrenpatch upload" "$(median again_wp)" "$(spread again_wp)" \
  "$(mib "$(worst_peak again_wp)")" "$again_wp_requests"
row "again: rclone copy" "$(median again_rclone)" "$(spread again_rclone)" \
  "$(mib "$(worst_peak again_rclone)")" "$again_rclone_requests"

#!/usr/bin/env bash
# `wrenpatch upload` against a real S3-compatible object store on 127.0.0.1 (started here, see
# scripts/lib/object-store.sh), with players installing from its anonymous address through an
# nginx in front of it, as from a CDN:
#   - a first upload sends the whole store; a player installs the release from the bucket;
#   - the next release's upload sends only its new objects and the mutable files;
#   - an upload killed half-way leaves the bucket's latest.json as it was, and runs again to the end;
#   - bad credentials and an unreachable store fail clearly and publish nothing;
#   - an upload waits while a publish or prune holds the store's lock;
#   - the secret key appears in no output.
#   upload_store_test.sh WRENPATCH_PROGRAM PROJECT_ROOT
set -euo pipefail
WP=$1
root=$2
source "$root/scripts/lib/object-store.sh"
source "$root/scripts/lib/nginx.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/upload-store-test.XXXXXX")
out=$work/out
mkdir -p "$out"
cleanup() {
  stop_nginx
  stop_object_store
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
# expect_in FILE TEXT: the file holds the text.
expect_in() { grep -qF -- "$2" "$1" || fail "$1 lacks '$2': $(cat "$1")"; }

start_object_store "$work"
object_store_bucket game
export AWS_ACCESS_KEY_ID=$OBJECT_STORE_ACCESS_KEY
export AWS_SECRET_ACCESS_KEY=$OBJECT_STORE_SECRET_KEY
unset AWS_SESSION_TOKEN
public=$OBJECT_STORE_PUBLIC/game
start_nginx - "$work" "${OBJECT_STORE_ENDPOINT}"
player_url=$NGINX_URL/v1/AUTH_test/game/live

store=$work/store
build=$work/build
mkdir -p "$build/bin" "$build/data"
printf '#!/bin/sh\necho wren\n' >"$build/bin/game"
chmod +x "$build/bin/game"
head -c 200000 /dev/urandom >"$build/data/a.bin"
head -c 50000 /dev/urandom >"$build/data/b.bin"

run=0
# publish VERSION [options]: the build as that release, with small chunks (many objects).
publish() {
  local version=$1
  shift
  "$WP" publish --input "$build" --output "$store" --version "$version" --launch bin/game \
    --level 1 --chunk-size 4096 "$@" >"$out/publish-$version.txt" 2>&1 ||
    fail "publish $version: $(cat "$out/publish-$version.txt")"
}
# upload [options]: output in $out/upload-N.out (stdout) and .err (stderr); status in $status.
upload() {
  run=$((run + 1))
  last=$out/upload-$run
  status=0
  "$WP" upload --store "$store" --to s3://game/live --endpoint "$OBJECT_STORE_ENDPOINT" \
    --progress json "$@" >"$last.out" 2>"$last.err" || status=$?
}
# The store's files, sorted (a publish's temporary files are hidden ones).
store_files() { (cd "$store" && find . -type f ! -name '.*' | sed 's|^\./||' | sort); }
# The bucket's keys under live/, sorted (its listing is public).
bucket_files() { curl -sf "$public?prefix=live/" | sed 's|^live/||' | sort; }
# How many of the store's files change on every upload (they are always sent).
mutable_count() { store_files | grep -cE '^[^/]+/(latest\.json(\.gz|\.minisig)?|packs\.idx)$'; }
# The player installs or updates from the bucket through nginx, and must hold the build exactly.
player_has_build() {
  local version=$1
  "$WP" update --game "$work/player" --url "$player_url" --progress none \
    >"$out/player-$version.txt" 2>&1 || fail "player update: $(cat "$out/player-$version.txt")"
  [ "$(cat "$out/player-$version.txt")" = "$version" ] || fail "player got $(cat "$out/player-$version.txt")"
  diff -r --exclude=.wren "$build" "$work/player" >/dev/null || fail "the player's game differs"
}
puts_so_far() { object_store_requests PUT; }

echo "== a first upload sends the whole store"
publish 1
puts=$(puts_so_far)
upload
[ "$status" = 0 ] || fail "first upload: $(cat "$last.err")"
total=$(store_files | wc -l)
expect_in "$last.out" "uploaded $total objects"
expect_in "$last.out" "skipped 0 already there"
expect_in "$last.err" "\"objects_done\":$total,\"objects_total\":$total"
[ $(($(puts_so_far) - puts)) = "$total" ] || fail "$(($(puts_so_far) - puts)) PUTs for $total objects"
diff <(store_files) <(bucket_files) >/dev/null || fail "the bucket does not hold the store"
curl -sfI "$public/live/linux/latest.json.gz" >"$out/gz-headers.txt"
expect_in "$out/gz-headers.txt" "Content-Encoding: gzip"
expect_in "$out/gz-headers.txt" "Cache-Control: public, max-age=60"
player_has_build 1

echo "== the next release's upload sends only what is new"
store_files >"$work/before"
head -c 20000 /dev/urandom | dd of="$build/data/a.bin" bs=1 seek=100000 conv=notrunc status=none
head -c 30000 /dev/urandom >"$build/data/c.bin"
publish 2
new=$(comm -13 "$work/before" <(store_files) | wc -l)
[ "$new" -gt 0 ] || fail "release 2 added no object"
kept=$(($(wc -l <"$work/before") - $(mutable_count)))
puts=$(puts_so_far)
upload --jobs 3
[ "$status" = 0 ] || fail "second upload: $(cat "$last.err")"
expect_in "$last.out" "uploaded $((new + $(mutable_count))) objects"
expect_in "$last.out" "skipped $kept already there"
[ $(($(puts_so_far) - puts)) = $((new + $(mutable_count))) ] || fail "more PUTs than new objects"
player_has_build 2
store_files >"$work/before"

echo "== an upload killed half-way exposes nothing new, and finishes when run again"
curl -sf "$public/live/linux/latest.json" >"$work/latest-2"
head -c 400000 /dev/urandom >"$build/data/d.bin"
publish 3 --chunk-size 1024
cmp -s "$work/latest-2" "$store/linux/latest.json" && fail "release 3 has release 2's manifest"
"$WP" upload --store "$store" --to s3://game/live --endpoint "$OBJECT_STORE_ENDPOINT" --jobs 1 \
  --progress json >"$out/killed.out" 2>"$out/killed.err" &
pid=$!
# Killed once it has sent a few of its several hundred objects (up to 60 s on a busy machine).
for _ in $(seq 600); do
  grep -qE '"objects_done":([3-9]|[0-9]{2,}),' "$out/killed.err" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -KILL "$pid" 2>/dev/null || fail "the upload ended before it could be killed"
wait "$pid" 2>/dev/null || true
grep -q uploaded "$out/killed.out" && fail "the killed upload finished"
curl -sf "$public/live/linux/latest.json" | cmp -s - "$work/latest-2" ||
  fail "the bucket's latest.json changed before its objects were all there"
curl -sf "$public/live/linux/latest.json.gz" | gzip -dc | cmp -s - "$work/latest-2" ||
  fail "the bucket's latest.json.gz changed before its objects were all there"
sent=$(comm -12 <(comm -13 "$work/before" <(store_files)) <(bucket_files) | wc -l)
[ "$sent" -ge 3 ] || fail "the killed upload sent $sent objects of release 3"
"$WP" check --game "$work/player" --url "$player_url" >"$out/check.txt" 2>&1
expect_in "$out/check.txt" '"installed":"2","online":true,"needs_update":false'
upload
[ "$status" = 0 ] || fail "upload after the kill: $(cat "$last.err")"
expect_in "$last.out" "skipped"
diff <(store_files) <(bucket_files) >/dev/null || fail "the bucket does not hold the whole store"
curl -sf "$public/live/linux/latest.json" | cmp -s - "$store/linux/latest.json" ||
  fail "the bucket's latest.json is not release 3's"
player_has_build 3

echo "== bad credentials and an unreachable store publish nothing"
head -c 10000 /dev/urandom >"$build/data/e.bin"
publish 4
for credentials in "$AWS_ACCESS_KEY_ID:wrong-$AWS_SECRET_ACCESS_KEY" "test:nobody:$AWS_SECRET_ACCESS_KEY"; do
  AWS_ACCESS_KEY_ID=${credentials%:*} AWS_SECRET_ACCESS_KEY=${credentials##*:} upload
  [ "$status" = 1 ] || fail "bad credentials: status $status"
  expect_in "$last.err" "error: listing s3://game/live/ at $OBJECT_STORE_ENDPOINT: HTTP 403 SignatureDoesNotMatch"
  grep -qF "wrong-$AWS_SECRET_ACCESS_KEY" "$last.err" "$last.out" && fail "the wrong secret was printed"
done
closed=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
run=$((run + 1))
last=$out/upload-$run
status=0
"$WP" upload --store "$store" --to s3://game/live --endpoint "http://127.0.0.1:$closed" \
  >"$last.out" 2>"$last.err" || status=$?
[ "$status" = 1 ] || fail "unreachable store: status $status"
expect_in "$last.err" "gave up after 5 tries"
curl -sf "$public/live/linux/latest.json" | cmp -s - "$store/linux/latest.json" &&
  fail "release 4 was published"
"$WP" check --game "$work/player" --url "$player_url" >"$out/check-4.txt" 2>&1
expect_in "$out/check-4.txt" '"installed":"3","online":true,"needs_update":false'

echo "== an upload waits while a publish or prune holds the store"
# A publish that ran under an upload's listing could put a manifest in the bucket whose new objects
# the listing never saw. The lock is held here as a publish holds it, until the fifo is written.
mkfifo "$work/hold"
flock -x "$store/.lock" -c "cat '$work/hold' >/dev/null" &
holder=$!
for _ in $(seq 100); do flock -n "$store/.lock" true || break; sleep 0.1; done
flock -n "$store/.lock" true && fail "the lock was not taken"
"$WP" upload --store "$store" --to s3://game/live --endpoint "$OBJECT_STORE_ENDPOINT" \
  >"$out/waiting.out" 2>"$out/waiting.err" &
pid=$!
sleep 2
kill -0 "$pid" 2>/dev/null || fail "the upload did not wait for the store's lock: $(cat "$out/waiting.err")"
curl -sf "$public/live/linux/latest.json" | cmp -s - "$store/linux/latest.json" &&
  fail "the upload sent release 4 while the store was locked"
echo >"$work/hold"
wait "$holder"
wait "$pid" || fail "the upload after the lock: $(cat "$out/waiting.err")"
curl -sf "$public/live/linux/latest.json" | cmp -s - "$store/linux/latest.json" ||
  fail "the bucket's latest.json is not release 4's"

echo "== the secret is in no output"
if grep -rlF -- "$AWS_SECRET_ACCESS_KEY" "$out"; then fail "the secret key was printed"; fi
echo "upload against the object store: all checks passed"

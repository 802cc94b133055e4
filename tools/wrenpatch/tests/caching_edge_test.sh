#!/usr/bin/env bash
# Releases published while players install and update through a caching edge: a real nginx that
# keeps every answer for 20 s by its path alone (scripts/lib/nginx.sh, start_nginx_cache), in
# front of a second nginx serving the store. The studio publishes three signed releases with the
# real tool while fresh installs and updates run through the edge, which meanwhile holds a new
# latest.json beside the previous release's latest.json.minisig and packs.idx. Every update must
# succeed and leave exactly a build the studio published; then a start with nothing new moves only
# the "not modified" answer to the manifest request.
#   WRENPATCH_CLI=path/to/wrenpatch PLATFORM=linux caching_edge_test.sh
set -euo pipefail
cli=${WRENPATCH_CLI:?the wrenpatch program}
platform=${PLATFORM:?the platform name}
root=$(cd "$(dirname "$0")/../../.." && pwd)
# shellcheck source=../../../scripts/lib/nginx.sh
. "$root/scripts/lib/nginx.sh"

work=$(mktemp -d)
publisher=
cleanup() {
  if [ -n "$publisher" ]; then kill "$publisher" 2>/dev/null || true; wait "$publisher" 2>/dev/null || true; fi
  stop_nginx_cache
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

minisign -G -W -f -p "$work/k.pub" -s "$work/k.key" >/dev/null
pubkey=$(base64 -w0 "$work/k.pub")

# Build N: a launcher script, a large file most of which every build shares (so that updates take
# chunks from the disk and packs), a file of its own and a note.
head -c $((768 * 1024)) /dev/urandom >"$work/shared"
make_build() {
  local dir=$work/builds/$1
  mkdir -p "$dir/bin" "$dir/data"
  printf '#!/bin/sh\necho build %s\n' "$1" >"$dir/bin/game"
  chmod +x "$dir/bin/game"
  { cat "$work/shared"; head -c $((64 * 1024)) /dev/urandom; } >"$dir/data/common.pak"
  head -c $((200 * 1024 + $1)) /dev/urandom >"$dir/data/own.pak"
  echo "release $1" >"$dir/readme.txt"
}
publish() {
  "$cli" publish --input "$work/builds/$1" --output "$work/store" --version "1.$1.0" \
    --launch bin/game --platform "$platform" --sign "$work/k.key" --progress none \
    >>"$work/publish.log" 2>&1
}
for n in 1 2 3 4; do make_build "$n"; done
publish 1 || fail "publishing 1.1.0: $(cat "$work/publish.log")"

start_nginx "$work/store" "$work"
start_nginx_cache "$NGINX_URL" "$work"

# The game folder holds exactly build N (the engine folder aside).
check_build() {
  local game=$1 version=$2 n
  n=${version#1.}
  n=${n%.0}
  [ -d "$work/builds/$n" ] || fail "$game: version $version was never published"
  diff -r --exclude=.wren "$work/builds/$n" "$game" >/dev/null ||
    fail "$game: not the build of $version"
}

# The edge already keeps what launchers asked of release 1 beside its manifest (its legacy
# signature and pack index, fetched under a query that the edge ignores), and not the manifest
# itself; then release 2 comes out. For the next 20 s the edge pairs release 2's manifest with
# release 1's files beside it.
for name in latest.json.minisig packs.idx; do
  curl -sf -o /dev/null "$CACHE_URL/$platform/$name?t=$(date +%s)" || fail "the edge has no $name"
done
publish 2 || fail "publishing 1.2.0: $(cat "$work/publish.log")"
# Releases 3 and 4, a few seconds apart, while the updates run.
(
  for n in 3 4; do
    sleep 4
    publish "$n" || exit 1
  done
) &
publisher=$!

update() {
  "$cli" update --game "$1" --url "$CACHE_URL" --platform "$platform" --pubkey "$pubkey" \
    --progress none 2>"$work/update.err" || fail "update of $1: $(cat "$work/update.err")"
}

runs=0
published=
for i in $(seq 200); do
  # Every other one a fresh install, the rest updates of one game folder that follows along.
  if ((i % 2)); then game=$work/games/kept; else game=$work/games/fresh$i; fi
  version=$(update "$game")
  check_build "$game" "$version"
  runs=$((runs + 1))
  if [ -z "$published" ] && ! kill -0 "$publisher" 2>/dev/null; then
    wait "$publisher" || fail "publishing: $(cat "$work/publish.log")"
    publisher=
    published=yes
  fi
  if [ -n "$published" ] && ((runs >= 15)); then break; fi
  sleep 0.5
done
[ -n "$published" ] || fail "the releases were not published"
echo "$runs updates through the edge while 3 releases were published"

# Once the edge lets go of what it kept, the last release arrives.
for _ in $(seq 60); do
  curl -s --compressed "$CACHE_URL/$platform/latest.json" | grep -q '"1.4.0"' && break
  sleep 1
done
version=$(update "$work/games/kept")
[ "$version" = "1.4.0" ] || fail "the last update ended on $version, not 1.4.0"
check_build "$work/games/kept" "$version"

# A start with nothing new: one conditional request, answered 304.
: >"$CACHE_LOG"
"$cli" check --game "$work/games/kept" --url "$CACHE_URL" --platform "$platform" \
  --pubkey "$pubkey" 2>"$work/check.err" | grep -q '"needs_update":false' ||
  fail "check: $(cat "$work/check.err")"
# nginx writes its log line once the answer is out.
for _ in $(seq 50); do [ -s "$CACHE_LOG" ] && break; sleep 0.1; done
[ "$(wc -l <"$CACHE_LOG")" -eq 1 ] || fail "a start with nothing new made these requests: $(cat "$CACHE_LOG")"
read -r bytes status uri <"$CACHE_LOG"
[ "$status" = 304 ] && [ "$uri" = "/$platform/latest.json" ] ||
  fail "a start with nothing new was answered: $(cat "$CACHE_LOG")"
((bytes < 2048)) || fail "a start with nothing new moved $bytes bytes"
echo "a start with nothing new: one answer of $bytes bytes ($status $uri)"
echo "PASS"

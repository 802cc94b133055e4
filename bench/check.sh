#!/usr/bin/env bash
# `wrenpatch check` of an installation of many small files (default 100,000) against nginx on
# 127.0.0.1, beside its floor: fetching the same manifest with curl and then querying the size of
# every file of the folder. Goal: within 1.5x of the floor.
#
#   FILES=100000 RUNS=5 bench/check.sh      (BENCH_DIR: where the data goes; KEEP=1 keeps it)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
FILES=${FILES:-100000}
RUNS=${RUNS:-5}

bench_setup check wrenpatch_cli gentree
echo "== $FILES small files: generating, publishing, installing (not timed; fsync per file)"
"$GENTREE" many "$WORK/build" --files "$FILES" --seed 1 >>"$LOG"
"$WP" publish --input "$WORK/build" --output "$WORK/store" --version 1.0 --launch bin/wren-sagas \
  --level 3 >>"$LOG" 2>&1
rm -rf "$WORK/build"
start_nginx "$WORK/store" "$WORK"
"$WP" update --game "$WORK/game" --url "$NGINX_URL" --progress none >>"$LOG" 2>&1
manifest_url=$NGINX_URL/linux/latest.json
manifest_bytes=$(stat -c %s "$WORK/store/linux/latest.json")

check_cmd=("$WP" check --game "$WORK/game" --url "$NGINX_URL")
floor_cmd=(sh -c 'curl -sf -o /dev/null "$1" && find "$2" -type f -printf "%s\n" >/dev/null' sh
  "$manifest_url" "$WORK/game")
if ! "${check_cmd[@]}" | grep -q '"needs_update":false'; then
  echo "the installation is not current: $("${check_cmd[@]}")" >&2
  exit 1
fi

echo "== timing, $RUNS runs each, alternating (warm: one untimed run of each first)"
timed "${check_cmd[@]}"
timed "${floor_cmd[@]}"
for _ in $(seq "$RUNS"); do
  timed "${check_cmd[@]}"
  record check
  timed "${floor_cmd[@]}"
  record floor
done

check=$(median check)
floor=$(median floor)
echo
echo "check of $FILES files, manifest $(mib_bytes "$manifest_bytes") MiB; $(machine_note)"
header "note"
row "wrenpatch check" "$check" "$(spread check)" "$(mib "$(worst_peak check)")" \
  "$(ratio "$check" "$floor")x the floor"
row "floor: curl manifest + find -printf %s" "$floor" "$(spread floor)" \
  "$(mib "$(worst_peak floor)")" ""
echo "goal: within 1.5x of the floor: $(verdict "$check" "$floor" 1.5)"

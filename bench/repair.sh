#!/usr/bin/env bash
# A full check (`wrenpatch plan --repair`: every file read and hashed) of an installed ~1.5 GiB
# game held in the page cache, beside b3sum over the same files (its default threads) and beside
# hashloop, a bare loop that hashes every file with our BLAKE3 build on all cores.
# Goals: faster than b3sum; within 1.25x of the bare loop.
#
#   SIZE_MIB=1536 RUNS=5 bench/repair.sh    (BENCH_DIR: where the data goes; KEEP=1 keeps it)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
SIZE_MIB=${SIZE_MIB:-1536}
RUNS=${RUNS:-5}

bench_setup repair wrenpatch_cli gentree hashloop
echo "== a $SIZE_MIB MiB game: generating, publishing, installing (not timed)"
"$GENTREE" make "$WORK/build" --size-mib "$SIZE_MIB" --seed 1 >>"$LOG"
"$WP" publish --input "$WORK/build" --output "$WORK/store" --version 1.0 --launch bin/wren-sagas \
  --level 3 >>"$LOG" 2>&1
rm -rf "$WORK/build"
start_nginx "$WORK/store" "$WORK"
game=$WORK/game
"$WP" update --game "$game" --url "$NGINX_URL" --progress none >>"$LOG" 2>&1

# The same files for every contestant: the game's files without the engine folder.
list=$WORK/files.list
(cd "$game" && find . -path ./.wren -prune -o -type f -print0) | sort -z >"$list"
files=$(tr -cd '\0' <"$list" | wc -c)
bytes=$(cd "$game" && xargs -0 -a "$list" stat -c %s | awk '{ s += $1 } END { print s }')

# The three must agree on every digest before anything is timed.
(cd "$game" && xargs -0 -a "$list" b3sum) | sort -k2 >"$WORK/b3sum.out"
"$bench_build/bench/hashloop" "$game" --print 2>/dev/null | sed "s|  $game/|  ./|" |
  sort -k2 >"$WORK/hashloop.out"
cmp -s "$WORK/b3sum.out" "$WORK/hashloop.out" || { echo "hashloop and b3sum disagree" >&2; exit 1; }
plan=$("$WP" plan --game "$game" --url "$NGINX_URL" --repair)
intact='{"rebuild":[],"obsolete":[],"download_total":0,"make_executable":[],"disk_needed":0}'
[ "$plan" = "$intact" ] ||
  { echo "the repair check found damage in an intact installation: $plan" >&2; exit 1; }

repair_cmd=("$WP" plan --game "$game" --url "$NGINX_URL" --repair)
b3sum_cmd=(sh -c 'cd "$1" && xargs -0 -a "$2" b3sum >/dev/null' sh "$game" "$list")
loop_cmd=("$bench_build/bench/hashloop" "$game")

echo "== timing, $RUNS runs each, in turn, files in the page cache"
warm "$game"
for _ in $(seq "$RUNS"); do
  timed "${repair_cmd[@]}"
  record repair
  timed "${b3sum_cmd[@]}"
  record b3sum
  timed "${loop_cmd[@]}"
  record loop
done

repair=$(median repair)
b3=$(median b3sum)
loop=$(median loop)
gbs() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.2f GB/s", b / s / 1e9 }'; }
echo
echo "full check of $files files, $(mib_bytes "$bytes") MiB, in the page cache; $(machine_note)"
header "note"
row "wrenpatch plan --repair" "$repair" "$(spread repair)" "$(mib "$(worst_peak repair)")" \
  "$(gbs "$repair"); $(ratio "$repair" "$b3")x b3sum, $(ratio "$repair" "$loop")x the loop"
row "b3sum (default threads) over the file list" "$b3" "$(spread b3sum)" \
  "$(mib "$(worst_peak b3sum)")" "$(gbs "$b3")"
row "hashloop (our BLAKE3, 1 MiB reads, all cores)" "$loop" "$(spread loop)" \
  "$(mib "$(worst_peak loop)")" "$(gbs "$loop")"
echo "goal: faster than b3sum: $(verdict "$repair" "$b3" 1)"
echo "goal: within 1.25x of the bare loop: $(verdict "$repair" "$loop" 1.25)"

#!/usr/bin/env bash
# The engine's chunk download (wrenpatch::download_chunks, six workers) of every chunk of a
# ~1.5 GiB release from nginx on 127.0.0.1 into staged files, beside what it is made of:
#   (a) the same chunk objects fetched by six curl processes into /dev/null, each reusing one
#       connection for a sixth of the addresses;
#   (b) the same objects read from the store, zstd-decoded and hashed on all cores, no network.
# Goals: the download takes no longer than (a) + (b); it holds under 64 MiB of memory beyond the
# parsed manifest.
#
#   SIZE_MIB=1536 LEVEL=9 RUNS=3 bench/download.sh   (BENCH_DIR: where the data goes; KEEP=1)
# LEVEL is the zstd level of the published objects. The publisher's default, 19, took 8.5 minutes
# for 1.5 GiB on this two-core machine (its objects are about 5% smaller); 9 takes under a minute.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
SIZE_MIB=${SIZE_MIB:-1536}
LEVEL=${LEVEL:-9}
RUNS=${RUNS:-3}

bench_setup download wrenpatch_cli gentree download_bench
dl=$bench_build/bench/download_bench
echo "== a $SIZE_MIB MiB release: generating, publishing at zstd level $LEVEL"
"$GENTREE" make "$WORK/build" --size-mib "$SIZE_MIB" --seed 1 >>"$LOG"
timed "$WP" publish --input "$WORK/build" --output "$WORK/store" --version 1.0 \
  --launch bin/wren-sagas --level "$LEVEL"
publish_seconds=$WALL
rm -rf "$WORK/build"
start_nginx "$WORK/store" "$WORK"

# Six curl configurations, the addresses dealt out in turn.
"$dl" urls "$WORK/store" "$NGINX_URL" >"$WORK/urls"
for i in 0 1 2 3 4 5; do
  awk -v i="$i" 'NR % 6 == i { printf "url = \"%s\"\noutput = \"/dev/null\"\n", $0 }' \
    "$WORK/urls" >"$WORK/curl$i.cfg"
done
curl_cmd=(bash -c 'for i in 0 1 2 3 4 5; do curl -sf -K "$1/curl$i.cfg" & done; fail=0
  for i in 0 1 2 3 4 5; do wait -n || fail=1; done; exit $fail' bash "$WORK")

echo "== timing, $RUNS runs each, in turn (chunk objects in the page cache)"
warm "$WORK/store"
for r in $(seq "$RUNS"); do
  rm -rf "$WORK/staging"
  mkdir "$WORK/staging"
  sync
  OUT=$WORK/download$r.out timed "$dl" download "$WORK/store" "$NGINX_URL" "$WORK/staging"
  WALL=$(value_of seconds "$WORK/download$r.out")
  record download
  nginx_clear_log
  rm -rf "$WORK/staging"
  sync
  timed "${curl_cmd[@]}"
  record curl
  sent=$(nginx_bytes_sent)
  OUT=$WORK/decode$r.out timed "$dl" decode "$WORK/store"
  WALL=$(value_of seconds "$WORK/decode$r.out")
  record decode
done

out=$WORK/download1.out
chunks=$(value_of chunks "$out")
packed=$(value_of packed_bytes "$out")
unpacked=$(value_of unpacked_bytes "$out")
beyond=$(cat "$WORK"/download*.out | sed -n 's/^beyond_manifest_kib=//p' | sort -g | tail -n 1)
download=$(median download)
curl=$(median curl)
decode=$(median decode)
both=$(awk -v a="$curl" -v b="$decode" 'BEGIN { printf "%.3f", a + b }')
mbs() { awk -v b="$packed" -v s="$1" 'BEGIN { printf "%.0f MB/s packed", b / s / 1e6 }'; }

echo
echo "download of $chunks chunks: $(mib_bytes "$packed") MiB packed (zstd level $LEVEL," \
  "published in ${publish_seconds} s), $(mib_bytes "$unpacked") MiB unpacked; $(machine_note)"
header "note"
row "download_chunks (6 workers, in-process time)" "$download" "$(spread download)" \
  "$(mib "$(worst_peak download)")" "$(mbs "$download"); $(ratio "$download" "$both")x (a)+(b)"
row "(a) 6 curl processes, keep-alive, /dev/null" "$curl" "$(spread curl)" \
  "$(mib "$(worst_peak curl)")" "$(mbs "$curl"); nginx sent $(mib_bytes "$sent") MiB"
row "(b) read + zstd decode + BLAKE3, all cores" "$decode" "$(spread decode)" \
  "$(mib "$(worst_peak decode)")" "$(mbs "$decode")"
row "(a) + (b)" "$both" "" "" ""
echo "download memory: $(mib "$(value_of rss_manifest_kib "$out")") MiB resident with the parsed" \
  "manifest and chunk map; at most $(mib "$beyond") MiB more during the download" \
  "(process peak $(mib "$(value_of maxrss_kib "$out")") MiB)"
echo "goal: no slower than (a)+(b): $(verdict "$download" "$both" 1)"
echo "goal: under 64 MiB beyond the manifest: $(verdict "$beyond" 65536 1)"

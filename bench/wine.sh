#!/usr/bin/env bash
# A fresh install of one ~1.5 GiB game served by nginx on 127.0.0.1: the Windows build of
# `wrenpatch update` under wine beside the Linux build, on the same machine, the same store and the
# same page-cache preparation. Informative only: wine is not Windows. Reports both times, their
# ratio, and the wine run's user and system CPU time (where its time goes).
#
#   SIZE_MIB=1536 LEVEL=9 RUNS=3 bench/wine.sh   (BENCH_DIR, KEEP=1; WIN_BUILD=build-win)
#
# The Windows build must exist (scripts/test-windows, or WIN_BUILD pointing at a cross build).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
SIZE_MIB=${SIZE_MIB:-1536}
LEVEL=${LEVEL:-9}
RUNS=${RUNS:-3}
win_build=${WIN_BUILD:-$bench_root/build-win}
win_exe=$win_build/tools/wrenpatch/wrenpatch.exe
[ -f "$win_exe" ] || { echo "no $win_exe: run scripts/test-windows first" >&2; exit 1; }
prefix=$("$bench_root/scripts/windows-deps")

bench_setup wine wrenpatch_cli gentree
export WINEPREFIX=$WORK/wineprefix WINEDEBUG=-all WINEPATH=$prefix/bin
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
"$wine" wineboot --init >/dev/null 2>&1 </dev/null || true
wineserver -p >/dev/null 2>&1 </dev/null || true
timeout 300 "$wine" cmd /c exit >/dev/null 2>&1 </dev/null || true
wine_cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  bench_cleanup
}
trap wine_cleanup EXIT

store=$WORK/store
echo "== a $SIZE_MIB MiB game, published for the platform \"windows\" (zstd level $LEVEL)"
"$GENTREE" make "$WORK/v1" --size-mib "$SIZE_MIB" --seed 1 >>"$LOG"
timed "$WP" publish --input "$WORK/v1" --output "$store" --version 1 --launch bin/wren-sagas \
  --level "$LEVEL" --platform windows
echo "publish: $WALL s"
start_nginx "$store" "$WORK"

prepare() {
  sync
  drop_caches || true
  warm "$store"
  nginx_clear_log
}

echo "== fresh install, $RUNS runs each"
for r in $(seq "$RUNS"); do
  rm -rf "$WORK/linux-game"
  prepare
  timed "$WP" update --game "$WORK/linux-game" --url "$NGINX_URL" --platform windows --progress none
  record linux
  rm -rf "$WORK/wine-game"
  prepare
  timed "$wine" "$win_exe" update --game "$WORK/wine-game" --url "$NGINX_URL" --progress none
  record wine
done
diff -r -q --exclude=.wren "$WORK/v1" "$WORK/wine-game" >/dev/null ||
  { echo "the installation under wine differs from the release" >&2; exit 1; }
diff -r -q --exclude=.wren "$WORK/v1" "$WORK/linux-game" >/dev/null ||
  { echo "the Linux installation differs from the release" >&2; exit 1; }

# Where the wine run's time goes: one more run under GNU time for its CPU split.
rm -rf "$WORK/wine-game"
prepare
/usr/bin/time -f '%e %U %S' -o "$WORK/split" "$wine" "$win_exe" update --game "$WORK/wine-game" \
  --url "$NGINX_URL" --progress none >/dev/null 2>>"$LOG"
read -r split_wall split_user split_sys <"$WORK/split"
server_cpu=$(ps -o cputime= -C wineserver64 2>/dev/null | head -n 1 || echo "?")

linux=$(median linux)
wine_t=$(median wine)
cache="page cache dropped before each run"
[ "$CAN_DROP" = yes ] || cache="page cache could NOT be dropped: the store stays cached"
echo
echo "$SIZE_MIB MiB game, zstd level $LEVEL; $cache; $(machine_note)"
header "note"
row "fresh install: Linux build" "$linux" "$(spread linux)" "$(mib "$(worst_peak linux)")"
row "fresh install: Windows build under wine" "$wine_t" "$(spread wine)" \
  "$(mib "$(worst_peak wine)")" "$(ratio "$wine_t" "$linux")x the Linux time"
echo "wine run's CPU (program and loader, one extra run): wall $split_wall s, user $split_user s," \
  "system $split_sys s; wine server CPU since start: $server_cpu"

#!/usr/bin/env bash
# Install and update over a link that behaves like the internet: nginx on 127.0.0.1 behind
# latency_relay (this folder), which delays each direction's bytes and holds them to the link's
# rate (one rate per direction, shared by all connections). For each game and each link profile:
#   fresh install  `wrenpatch update` into an empty folder, and `casync extract`;
#   update         about 5% changed: `wrenpatch update` of a copy of the installed first release,
#                  and `casync extract --seed=<first release>` into a new folder;
#   mirrors        the fresh install again from two mirrors of the store (each its own relay to
#                  the same nginx), the preferred one failing half-way through (at half the
#                  plain fresh install's time): "dies" ends its relay (its connections close and
#                  its port refuses), "hangs" stops it (its connections and new ones answer
#                  nothing, so the client waits out the 30 s stall rule once);
# each beside its bandwidth bound: the bytes that crossed the link towards the client (counted by
# the relay: bodies and headers) at the link's rate, plus one round trip per connection set-up.
# Goal: every wrenpatch run within 1.3x its bound (the mirror runs: 1.3x plus the stall time of
# the first failure, 0 s when the mirror dies, 30 s when it hangs).
#
# Games: "sample" (gentree make, SIZE_MIB; update: gentree mutate --percent 5) and "files"
# (gentree many: FILES small files of 256 B to 4 KiB, DUP_PERCENT% of them duplicates, and four
# packs of PACKS_MIB in all; update: gentree mutate-many --percent 5). Link profiles: "20:200"
# (20 ms each way, 200 Mbit/s) and "50:50" (50 ms each way, 50 Mbit/s).
#
#   SIZE_MIB=256 FILES=10000 PACKS_MIB=64 DUP_PERCENT=5 LEVEL=3 RUNS=1 CASYNC_RUNS=1
#   CASYNC_CAP=90 WP_CAP=900 GAMES="sample files" PROFILES="20:200 50:50" SELFCHECK=1 MANIFEST_GZ=1
#   MIRROR_FAILURES="dies hangs"
#   WRENPATCH=<another wrenpatch binary> bench/latency.sh    (BENCH_DIR: where the data goes;
#   KEEP=1 keeps it)
#
# Before the games, the relay checks itself against both profiles (SELFCHECK=0 skips it). casync
# fetches one chunk at a time, so each of its runs costs a round trip per chunk: a run stopped at
# CASYNC_CAP seconds is reported as such, with what it fetched by then. Every wrenpatch run is
# capped at WP_CAP seconds the same way. The issue's sizes (SIZE_MIB=1536, FILES=100000) take far
# longer than the defaults; see bench/README.md.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
SIZE_MIB=${SIZE_MIB:-256}
FILES=${FILES:-10000}
PACKS_MIB=${PACKS_MIB:-64}
DUP_PERCENT=${DUP_PERCENT:-5}
LEVEL=${LEVEL:-3}
RUNS=${RUNS:-1}
CASYNC_RUNS=${CASYNC_RUNS:-1}
CASYNC_CAP=${CASYNC_CAP:-90}
WP_CAP=${WP_CAP:-900}
GAMES=${GAMES:-sample files}
PROFILES=${PROFILES:-20:200 50:50}
SELFCHECK=${SELFCHECK:-1}
# MANIFEST_GZ=0 removes the latest.json.gz that publish writes, so that nginx serves every client
# the manifest as it is (the figures before compressed manifests).
MANIFEST_GZ=${MANIFEST_GZ:-1}
# The mirror runs' failures of the preferred mirror ("dies", "hangs"); empty: no mirror runs.
MIRROR_FAILURES=${MIRROR_FAILURES-dies hangs}
# The client's stall rule (wrenpatch/include/wrenpatch/patcher.hpp, kStallTimeout), in seconds.
STALL_SECONDS=30

# WRENPATCH=PATH times another build of the tool (for example one made from an earlier commit);
# by default the one build-bench makes from the working tree.
if [ -n "${WRENPATCH:-}" ]; then
  bench_setup latency gentree latency_relay
  WP=$WRENPATCH
else
  bench_setup latency wrenpatch_cli gentree latency_relay
fi
RELAY=$bench_build/bench/latency_relay
# The relay is the network, not what is measured: where allowed it runs at a higher priority, so
# that the compilers of a busy machine delay its releases less (it uses little processor time).
RELAY_NICE=()
if nice -n -10 true 2>/dev/null; then RELAY_NICE=(nice -n -10); fi
RELAY_PID=
# The preferred mirror's relay in a mirror run (perhaps stopped by the run).
MIRROR_PID=
stop_relay() {
  if [ -n "$MIRROR_PID" ]; then
    kill -CONT "$MIRROR_PID" 2>/dev/null || true
    kill -TERM "$MIRROR_PID" 2>/dev/null || true
    wait "$MIRROR_PID" 2>/dev/null || true
    MIRROR_PID=
  fi
  if [ -n "$RELAY_PID" ]; then
    kill -TERM "$RELAY_PID" 2>/dev/null || true
    wait "$RELAY_PID" 2>/dev/null || true
    RELAY_PID=
  fi
}
trap 'stop_relay; bench_cleanup' EXIT
echo "== $(machine_note); engine: $WP"

if [ "$SELFCHECK" = 1 ]; then
  echo "== the relay against its own settings"
  for profile in $PROFILES; do
    "${RELAY_NICE[@]}" "$RELAY" selfcheck --delay-ms "${profile%%:*}" --rate-mbit "${profile##*:}" ||
      echo "WARNING: the relay missed its settings (a busy machine?): the figures below suffer"
  done
fi

srv=$WORK/srv
mkdir -p "$srv"
start_nginx "$srv" "$WORK"
nginx_port=${NGINX_URL##*:}

# The relay for one run: a fresh one each time, so that its totals are the run's own (in
# $WORK/relay.out, or the file named by the fourth argument).
start_relay() {
  local delay=$1 rate=$2 cap=$3 out=$WORK/${4:-relay.out}
  "${RELAY_NICE[@]}" "$RELAY" serve --target "$nginx_port" --delay-ms "$delay" --rate-mbit "$rate" \
    --seconds "$((cap + 60))" >"$out" 2>&1 &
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

# The value of "KEY=value" among the words of a line.
field() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"; }

# What a timed run of the two below gave: WALL (seconds from its start and end times t0 and t1, in
# nanoseconds), PEAK (from /usr/bin/time) and CAPPED (whether the time cap stopped it). Any other
# failure ends the bench, with the end of the log.
timed_result() {
  local t0=$1 t1=$2 status=$3 what=$4
  WALL=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
  PEAK=$(tail -n 1 "$WORK/.time")
  CAPPED=no
  if [ "$status" = 124 ]; then
    CAPPED=yes
  elif [ "$status" != 0 ]; then
    echo "failed ($status): $what" >&2
    tail -n 20 "$LOG" >&2
    exit 1
  fi
}

# One timed run through a new relay, stopped after CAP seconds. Sets WALL, PEAK, CAPPED (yes/no)
# and the run's traffic: CONNS, PEAK_CONNS, MOST_EXCHANGES, UP, DOWN (relay), REQUESTS, BODY
# (nginx's log).
run_linked() {
  local delay=$1 rate=$2 cap=$3 t0 t1 status=0
  shift 3
  start_relay "$delay" "$rate" "$cap"
  nginx_clear_log
  local -a cmd=()
  local arg
  for arg in "$@"; do cmd+=("${arg//@URL@/$RELAY_URL}"); done
  t0=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$WORK/.time" timeout -k 5 "$cap" "${cmd[@]}" >>"$LOG" 2>&1 || status=$?
  t1=$(date +%s%N)
  stop_relay
  timed_result "$t0" "$t1" "$status" "${cmd[*]}"
  # "relay: connections=N peak=P up_bytes=U down_bytes=D"
  local totals
  totals=$(grep '^relay:' "$WORK/relay.out")
  CONNS=$(field connections "$totals")
  PEAK_CONNS=$(field peak "$totals")
  MOST_EXCHANGES=$(field most_exchanges "$totals")
  UP=$(field up_bytes "$totals")
  DOWN=$(field down_bytes "$totals")
  REQUESTS=$(wc -l <"$NGINX_LOG")
  BODY=$(nginx_bytes_sent)
}

# A fresh install of $game into $g/wp-mirrors from two mirrors, each behind its own relay with the
# link's settings; after HALF seconds the preferred one fails as FAILURE says (dies: its relay
# ends; hangs: its relay is stopped). Sets what run_linked sets, the traffic summed over both
# relays (MOST_EXCHANGES: the busier one's), and PREFERRED_DOWN, the bytes the preferred one
# delivered.
run_mirrored() {
  local delay=$1 rate=$2 cap=$3 failure=$4 half=$5 t0 t1 status=0 a_url b_url killer
  start_relay "$delay" "$rate" "$cap" relay-a.out
  MIRROR_PID=$RELAY_PID
  a_url=$RELAY_URL
  start_relay "$delay" "$rate" "$cap" relay-b.out
  b_url=$RELAY_URL
  nginx_clear_log
  rm -rf "$g/wp-mirrors"
  local signal=TERM
  [ "$failure" = hangs ] && signal=STOP
  (sleep "$half" && kill -"$signal" "$MIRROR_PID") &
  killer=$!
  t0=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$WORK/.time" timeout -k 5 "$cap" "$WP" update --game "$g/wp-mirrors" \
    --url "$a_url/$game" --url "$b_url/$game" --progress none >>"$LOG" 2>&1 || status=$?
  t1=$(date +%s%N)
  kill "$killer" 2>/dev/null || true
  wait "$killer" 2>/dev/null || true
  stop_relay
  timed_result "$t0" "$t1" "$status" "wrenpatch update from two mirrors"
  local a b
  a=$(grep '^relay:' "$WORK/relay-a.out")
  b=$(grep '^relay:' "$WORK/relay-b.out")
  CONNS=$(($(field connections "$a") + $(field connections "$b")))
  PEAK_CONNS=$(($(field peak "$a") + $(field peak "$b")))
  MOST_EXCHANGES=$(field most_exchanges "$a")
  [ "$(field most_exchanges "$b")" -gt "$MOST_EXCHANGES" ] && MOST_EXCHANGES=$(field most_exchanges "$b")
  UP=$(($(field up_bytes "$a") + $(field up_bytes "$b")))
  DOWN=$(($(field down_bytes "$a") + $(field down_bytes "$b")))
  PREFERRED_DOWN=$(field down_bytes "$a")
  REQUESTS=$(wc -l <"$NGINX_LOG")
  BODY=$(nginx_bytes_sent)
}

# The bandwidth bound: bytes towards the client at the link's rate, plus a round trip for each
# connection set up.
bound() {
  awk -v d="$DOWN" -v r="$2" -v c="$CONNS" -v ms="$1" \
    'BEGIN { printf "%.3f", d * 8 / (r * 1e6) + c * 2 * ms / 1e3 }'
}

RESULTS=()
# One line of the final table, and a line on where the time went.
report() {
  local label=$1 delay=$2 rate=$3 tool=$4 wall=$5 b goal=""
  b=$(bound "$delay" "$rate")
  local rt
  rt=$(awk -v m="$MOST_EXCHANGES" -v ms="$delay" \
    'BEGIN { printf "the busiest one waited %d round trips of %d ms (%.1f s)", m, 2 * ms, m * 2 * ms / 1e3 }')
  local capped=""
  [ "$CAPPED" = yes ] && capped=" (CAP HIT: stopped at ${wall%.*} s, unfinished)"
  if [ "$tool" = wrenpatch ] && [ "$CAPPED" = no ]; then
    goal="; within 1.3x: $(verdict "$wall" "$b" 1.3)"
  fi
  RESULTS+=("$(printf '%-34s %-9s %9s s %9s s %7sx  %s' "$label" "$tool" "$wall" "$b" \
    "$(ratio "$wall" "$b")" "$capped$goal")")
  RESULTS+=("$(printf '    %s requests over %s connections (%s at once): %s; %s MiB down (%s MiB of bodies), %s MiB up; peak RSS %s MiB' \
    "$REQUESTS" "$CONNS" "$PEAK_CONNS" "$rt" "$(mib_bytes "$DOWN")" "$(mib_bytes "$BODY")" \
    "$(mib_bytes "$UP")" "$(mib "$PEAK")")")
  echo "${RESULTS[-2]}"
  echo "${RESULTS[-1]}"
}

# One line for a mirror run: the goal is 1.3x the bound plus the stall time of the first failure.
report_mirrored() {
  local label=$1 delay=$2 rate=$3 stall=$4 wall=$5 b capped="" goal=""
  b=$(bound "$delay" "$rate")
  if [ "$CAPPED" = yes ]; then
    capped=" (CAP HIT: stopped at ${wall%.*} s, unfinished)"
  else
    goal="; within 1.3x + ${stall} s: $(awk -v w="$wall" -v b="$b" -v s="$stall" \
      'BEGIN { print (w <= 1.3 * b + s) ? "met" : "MISSED" }')"
  fi
  RESULTS+=("$(printf '%-34s %-9s %9s s %9s s %7sx  %s' "$label" wrenpatch "$wall" "$b" \
    "$(ratio "$wall" "$b")" "$capped$goal")")
  RESULTS+=("$(printf '    %s requests over %s connections (%s at once); %s MiB down (%s MiB from the preferred mirror), %s MiB up; peak RSS %s MiB' \
    "$REQUESTS" "$CONNS" "$PEAK_CONNS" "$(mib_bytes "$DOWN")" "$(mib_bytes "$PREFERRED_DOWN")" \
    "$(mib_bytes "$UP")" "$(mib "$PEAK")")")
  echo "${RESULTS[-2]}"
  echo "${RESULTS[-1]}"
}

# A wrenpatch run straight from nginx on loopback (WALL, PEAK from `timed`).
no_link() {
  RESULTS+=("$(printf '%-34s %-9s %9s s %11s %8s  %s' "$1, no link" wrenpatch "$WALL" "" "" \
    "nginx on loopback, no relay: the client's own work; peak RSS $(mib "$PEAK") MiB")")
  echo "${RESULTS[-1]}"
}

for game in $GAMES; do
  g=$WORK/$game
  store=$srv/$game
  mkdir -p "$g"
  case $game in
    sample)
      echo "== game \"sample\": $SIZE_MIB MiB (gentree make), the update about 5% of the bytes"
      "$GENTREE" make "$g/v1" --size-mib "$SIZE_MIB" --seed 1 | tee -a "$LOG"
      cp -a "$g/v1" "$g/v2"
      "$GENTREE" mutate "$g/v2" --percent 5 --seed 2 | tee -a "$LOG"
      ;;
    files)
      echo "== game \"files\": $FILES small files and $PACKS_MIB MiB of packs (gentree many)," \
        "the update about 5% of the files"
      "$GENTREE" many "$g/v1" --files "$FILES" --seed 1 --dup-percent "$DUP_PERCENT" \
        --packs-mib "$PACKS_MIB" | tee -a "$LOG"
      cp -a "$g/v1" "$g/v2"
      "$GENTREE" mutate-many "$g/v2" --percent 5 --seed 2 | tee -a "$LOG"
      ;;
    *)
      echo "unknown game $game (sample or files)" >&2
      exit 2
      ;;
  esac
  echo "== publishing release 1 (zstd level $LEVEL) and making both casync indexes (if it runs)"
  timed "$WP" publish --input "$g/v1" --output "$store" --version 1 --launch bin/wren-sagas \
    --level "$LEVEL"
  echo "wrenpatch publish: $WALL s"
  [ "$MANIFEST_GZ" = 1 ] || rm -f "$store"/*/latest.json.gz
  for v in v1 v2; do
    [ "$CASYNC_RUNS" -gt 0 ] || break
    timed casync make --store="$store/default.castr" "$store/$v.caidx" "$g/$v"
    echo "casync make $v: $WALL s"
  done
  warm "$store"

  # The same install straight from nginx, no link: what the client's own work costs.
  rm -rf "$g/wp-fresh"
  timed "$WP" update --game "$g/wp-fresh" --url "$NGINX_URL/$game" --progress none
  no_link "$game: fresh"

  for profile in $PROFILES; do
    delay=${profile%%:*}
    rate=${profile##*:}
    link="$game, $delay ms/$rate Mbit"
    echo "== $link: fresh install, $RUNS runs (casync $CASYNC_RUNS, capped at $CASYNC_CAP s)"
    for r in $(seq "$RUNS"); do
      rm -rf "$g/wp-fresh"
      run_linked "$delay" "$rate" "$WP_CAP" "$WP" update --game "$g/wp-fresh" \
        --url "@URL@/$game" --progress none
      record "$link fresh wp"
      if [ "$r" = "$RUNS" ]; then
        report "$link: fresh" "$delay" "$rate" wrenpatch "$(median "$link fresh wp")"
      fi
      if [ "$CAPPED" = no ] && [ ! -d "$g/wp-base" ]; then
        diff -r -q --exclude=.wren "$g/v1" "$g/wp-fresh" >/dev/null ||
          { echo "the wrenpatch installation differs from release 1" >&2; exit 1; }
        mv "$g/wp-fresh" "$g/wp-base"
      fi
    done
    for r in $(seq "$CASYNC_RUNS"); do
      rm -rf "$g/ca-fresh"
      run_linked "$delay" "$rate" "$CASYNC_CAP" casync extract --store="@URL@/$game/default.castr" \
        "@URL@/$game/v1.caidx" "$g/ca-fresh"
      record "$link fresh ca"
      if [ "$r" = "$CASYNC_RUNS" ]; then
        report "$link: fresh" "$delay" "$rate" casync "$(median "$link fresh ca")"
      fi
    done
    rm -rf "$g/wp-fresh" "$g/ca-fresh"
    half=$(awk -v w="$(median "$link fresh wp")" 'BEGIN { printf "%.2f", w / 2 }')
    for failure in $MIRROR_FAILURES; do
      stall=0
      [ "$failure" = hangs ] && stall=$STALL_SECONDS
      echo "== $link: fresh install from two mirrors, the preferred one $failure after $half s"
      run_mirrored "$delay" "$rate" "$WP_CAP" "$failure" "$half"
      if [ "$CAPPED" = no ]; then
        diff -r -q --exclude=.wren "$g/v1" "$g/wp-mirrors" >/dev/null ||
          { echo "the installation from two mirrors differs from release 1" >&2; exit 1; }
      fi
      report_mirrored "$link: fresh, mirror $failure" "$delay" "$rate" "$stall" "$WALL"
      rm -rf "$g/wp-mirrors"
    done
  done

  if [ ! -d "$g/wp-base" ]; then
    echo "(every timed install hit its cap: installing release 1 directly from nginx, untimed)"
    "$WP" update --game "$g/wp-base" --url "$NGINX_URL/$game" --progress none >>"$LOG" 2>&1
  fi
  echo "== publishing release 2"
  "$WP" publish --input "$g/v2" --output "$store" --version 2 --launch bin/wren-sagas \
    --level "$LEVEL" >>"$LOG" 2>&1
  [ "$MANIFEST_GZ" = 1 ] || rm -f "$store"/*/latest.json.gz
  warm "$store"
  planned=$("$WP" plan --game "$g/wp-base" --url "$NGINX_URL/$game" |
    sed -n 's/.*"download_total":\([0-9]*\).*/\1/p')
  echo "wrenpatch plans $(mib_bytes "$planned") MiB of chunks for the update"
  rm -rf "$g/wp-update"
  cp -a "$g/wp-base" "$g/wp-update"
  # A player's installed game is on the disk, not waiting in the page cache: without this the
  # update's flushes would write back the copy too.
  sync
  timed "$WP" update --game "$g/wp-update" --url "$NGINX_URL/$game" --progress none
  no_link "$game: update 5%"
  for profile in $PROFILES; do
    delay=${profile%%:*}
    rate=${profile##*:}
    link="$game, $delay ms/$rate Mbit"
    echo "== $link: update, $RUNS runs (casync $CASYNC_RUNS, capped at $CASYNC_CAP s)"
    for r in $(seq "$RUNS"); do
      rm -rf "$g/wp-update"
      cp -a "$g/wp-base" "$g/wp-update"
      sync
      run_linked "$delay" "$rate" "$WP_CAP" "$WP" update --game "$g/wp-update" \
        --url "@URL@/$game" --progress none
      record "$link update wp"
      if [ "$r" = "$RUNS" ]; then
        report "$link: update 5%" "$delay" "$rate" wrenpatch "$(median "$link update wp")"
      fi
      if [ "$CAPPED" = no ] && [ ! -e "$g/.update-checked" ]; then
        diff -r -q --exclude=.wren "$g/v2" "$g/wp-update" >/dev/null ||
          { echo "the updated wrenpatch installation differs from release 2" >&2; exit 1; }
        touch "$g/.update-checked"
      fi
    done
    for r in $(seq "$CASYNC_RUNS"); do
      rm -rf "$g/ca-update"
      run_linked "$delay" "$rate" "$CASYNC_CAP" casync extract --store="@URL@/$game/default.castr" \
        --seed="$g/v1" "@URL@/$game/v2.caidx" "$g/ca-update"
      record "$link update ca"
      if [ "$r" = "$CASYNC_RUNS" ]; then
        report "$link: update 5%" "$delay" "$rate" casync "$(median "$link update ca")"
      fi
    done
  done
  rm -rf "$g" "$store"
done

echo
echo "sample $SIZE_MIB MiB, files $FILES + $PACKS_MIB MiB of packs; zstd level $LEVEL; runs $RUNS," \
  "casync runs $CASYNC_RUNS (cap $CASYNC_CAP s); $(machine_note)"
echo "engine: $WP"
printf '%-34s %-9s %11s %11s %8s  %s\n' "" "" "wall" "bound" "ratio" ""
printf '%s\n' "${RESULTS[@]}"
echo "bound: bytes towards the client (relay count) at the link's rate + one round trip per" \
  "connection; round trips: request-answer exchanges on the busiest connection (the relay's count)"

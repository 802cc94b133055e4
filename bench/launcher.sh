#!/usr/bin/env bash
# The launcher window under Xvfb, against a sample release served by nginx on 127.0.0.1:
#   start-up  time from exec to the page's first script, its first painted frame, and the first
#             `check` answer (median of RUNS starts; goal: first paint < 0.5 s, check < 1 s);
#   memory    proportional set size (PSS) of the launcher and its web-engine processes together,
#             idle after the page loaded and at the peak of a fresh install of the SIZE_MIB game
#             (goal: < 150 MiB idle; the install adds no more than the engine's own peak, measured
#             with `wrenpatch update` of the same release);
#   idle CPU  the cores used by the launcher and all its web-engine processes together while the
#             page sits on Play, from their utime + stime over IDLE_S seconds (goal: < 0.03 cores);
#   relay     `progress` events per second that reach the page during that install (goal: about
#             10, never a flood), and the relay's own cost per engine report (launcher_relay_bench).
# Uses the test build of the launcher (wren-sagas-test: the same program with a probe page that
# reports times), built in build-bench-launcher/.
#
#   SIZE_MIB=1536 LEVEL=9 RUNS=5 IDLE_S=60 bench/launcher.sh   (BENCH_DIR, KEEP=1)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
SIZE_MIB=${SIZE_MIB:-1536}
LEVEL=${LEVEL:-9}
RUNS=${RUNS:-5}
IDLE_S=${IDLE_S:-60}

bench_setup launcher wrenpatch_cli gentree
lbuild=$bench_root/build-bench-launcher
echo "== building the launcher's test build and the relay benchmark in build-bench-launcher (Release)"
cmake -S "$bench_root" -B "$lbuild" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWRENPATCH_TESTS=ON >/dev/null
ninja -C "$lbuild" wren_sagas_test launcher_relay_bench >/dev/null
LAUNCHER=$lbuild/app/wren-sagas-test

echo "== a $SIZE_MIB MiB game, published at zstd level $LEVEL and served by nginx"
"$GENTREE" make "$WORK/v1" --size-mib "$SIZE_MIB" --seed 1 >>"$LOG"
"$WP" publish --input "$WORK/v1" --output "$WORK/store" --version 1 --launch bin/wren-sagas \
  --level "$LEVEL" >>"$LOG" 2>&1
start_nginx "$WORK/store" "$WORK"

# The whole process tree of the launcher inside Xvfb, as one figure: the summed PSS (KiB) of a
# process and its descendants (a script file, since xvfb-run's shell drops exported functions).
cat >"$WORK/tree_pss" <<'SH'
#!/usr/bin/env bash
pids=$1 all=$1
while [ -n "$pids" ]; do
  kids=$(for p in $pids; do cat "/proc/$p/task/"*/children 2>/dev/null; done | tr ' ' '\n' | grep . || true)
  all="$all $kids"
  pids=$kids
done
for p in $all; do awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null; done |
  awk '{ s += $1 } END { print s + 0 }'
SH
chmod +x "$WORK/tree_pss"

# The CPU time (clock ticks, utime + stime) of a process and its descendants so far, one line per
# process: "PID TICKS". Threads are counted in their process's figures.
cat >"$WORK/tree_cpu" <<'SH'
#!/usr/bin/env bash
pids=$1 all=$1
while [ -n "$pids" ]; do
  kids=$(for p in $pids; do cat "/proc/$p/task/"*/children 2>/dev/null; done | tr ' ' '\n' | grep . || true)
  all="$all $kids"
  pids=$kids
done
for p in $all; do
  # The command name may hold spaces: the fields are counted after its closing parenthesis.
  stat=$(cat "/proc/$p/stat" 2>/dev/null) || continue
  rest=${stat##*) }
  awk -v p="$p" '{ print p, $12 + $13 }' <<<"$rest"
done
SH
chmod +x "$WORK/tree_cpu"

# run_window PAGE SECONDS_AFTER_DONE: starts the launcher under Xvfb with PAGE, waits for the probe's
# "done" line, samples PSS every 200 ms meanwhile, and writes the probe lines and samples to $OUTF.
run_window() {
  local page=$1
  rm -rf "$WORK/data"
  TREE_PSS=$WORK/tree_pss XDG_DATA_HOME=$WORK/data WREN_TEST_CONTENT_URL=$NGINX_URL WREN_TEST_PAGE=$page \
    LAUNCHER=$LAUNCHER \
    xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
      t0=$(date +%s%N)
      echo "EXEC $((t0 / 1000000))"
      "$LAUNCHER" 2>&1 & pid=$!
      for _ in $(seq 1 3000); do
        echo "PSS $(date +%s%3N) $("$TREE_PSS" $pid)"
        if grep -q "\"what\":\"done\"" "$1" 2>/dev/null; then break; fi
        sleep 0.2
      done
      sleep 1
      echo "IDLE $("$TREE_PSS" $pid)"
      kill -TERM $pid; wait $pid' _ "$OUTF" >"$OUTF" 2>&1
}

echo "== start-up ($RUNS starts, page loaded then check answered)"
: >"$WORK/startup.txt"
for i in $(seq "$RUNS"); do
  OUTF=$WORK/start-$i.txt
  run_window "/test/probe.html#mode=timing"
  exec_ms=$(awk '/^EXEC/ { print $2 }' "$OUTF")
  grep -o 'WRENTEST {"what":"timing".*' "$OUTF" | sed 's/^WRENTEST //' |
    node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{const v=JSON.parse(s).value;
      const e=Number(process.argv[1]);console.log((v.script-e)/1000, (v.paint-e)/1000, (v.check-e)/1000, JSON.stringify(v.result))})' "$exec_ms" \
    >>"$WORK/startup.txt"
  awk '/^IDLE/ { print $2 }' "$OUTF" >>"$WORK/idle.txt"
done
med() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
script_s=$(awk '{ print $1 }' "$WORK/startup.txt" | med)
paint_s=$(awk '{ print $2 }' "$WORK/startup.txt" | med)
check_s=$(awk '{ print $3 }' "$WORK/startup.txt" | med)
idle_kib=$(med <"$WORK/idle.txt")
check_answer=$(awk '{ print $4 }' "$WORK/startup.txt" | head -n 1)

echo "== idle on Play: the real page, after its install, left alone for $IDLE_S s"
OUTF=$WORK/idle-play.txt
rm -rf "$WORK/data"
TREE_PSS=$WORK/tree_pss TREE_CPU=$WORK/tree_cpu IDLE_S=$IDLE_S XDG_DATA_HOME=$WORK/data \
  WREN_TEST_CONTENT_URL=$NGINX_URL WREN_TEST_PAGE=/test/launcher.html LAUNCHER=$LAUNCHER \
  xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
    "$LAUNCHER" 2>&1 & pid=$!
    pressed=
    for _ in $(seq 1 3000); do
      if grep -q "\"button\":\"Play\",\"enabled\":true" "$1" 2>/dev/null; then break; fi
      # The first install waits for the player: press Install (the button in the middle).
      if [ -z "$pressed" ] && grep -q "\"button\":\"Install\",\"enabled\":true" "$1" 2>/dev/null; then
        win=$(xdotool search --all --onlyvisible --pid $pid --name "^Wren Sagas\$" | head -n 1)
        xdotool mousemove --window "$win" 480 320 click 1 && pressed=1
      fi
      sleep 0.2
    done
    sleep 2
    "$TREE_CPU" $pid | sed "s/^/CPU0 /"
    t0=$(date +%s%N)
    sleep "$IDLE_S"
    "$TREE_CPU" $pid | sed "s/^/CPU1 /"
    t1=$(date +%s%N)
    echo "SPAN $(( (t1 - t0) / 1000000 ))"
    echo "IDLE $("$TREE_PSS" $pid)"
    kill -TERM $pid; wait $pid' _ "$OUTF" >"$OUTF" 2>&1
grep -q '"button":"Play","enabled":true' "$OUTF" || { echo "the page never offered Play" >&2; exit 1; }
# Cores: the CPU seconds spent over the span by the processes seen at its end (a process that was
# not there at its start counts from zero), divided by the span's seconds.
read -r idle_cores idle_procs <<<"$(awk -v hz="$(getconf CLK_TCK)" '
  $1 == "CPU0" { t0[$2] = $3 }
  $1 == "CPU1" { t1[$2] = $3; n++ }
  $1 == "SPAN" { span = $2 / 1000 }
  END { for (p in t1) s += t1[p] - (p in t0 ? t0[p] : 0); printf "%.4f %d\n", s / hz / span, n }' "$OUTF")"
play_kib=$(awk '/^IDLE/ { print $2 }' "$OUTF")

echo "== a fresh install of the whole game through the window"
OUTF=$WORK/update.txt
run_window "/test/probe.html#mode=update"
peak_kib=$(awk '/^PSS/ { if ($3 > m) m = $3 } END { print m + 0 }' "$OUTF")
relay=$(grep -o 'WRENTEST {"what":"update".*' "$OUTF" | sed 's/^WRENTEST //' |
  node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{const v=JSON.parse(s).value;
    const ev=v.events, span=(ev.at(-1).at-ev[0].at)/1000;
    let maxInSecond=0;for(const e of ev){const n=ev.filter(x=>x.at>=e.at&&x.at<e.at+1000).length;maxInSecond=Math.max(maxInSecond,n)}
    console.log(ev.length, span.toFixed(2), (ev.length/span).toFixed(1), maxInSecond, JSON.stringify(v.result))})')
read -r ev_count ev_span ev_rate ev_max update_result <<<"$relay"

echo "== the engine alone: wrenpatch update of the same release (peak resident memory)"
drop_caches
timed "$WP" update --game "$WORK/cli-game" --url "$NGINX_URL" --progress none
engine_kib=$PEAK
engine_s=$WALL

echo "== the relay's cost per engine report"
"$lbuild/app/launcher_relay_bench" | tee "$WORK/relay.txt"

echo
machine_note
echo
printf '%-44s %12s %s\n' "measure" "figure" "goal"
printf '%-44s %10s s %s\n' "exec to the page's first script" "$script_s" ""
printf '%-44s %10s s %s\n' "exec to the first painted frame" "$paint_s" "< 0.5 s: $(verdict "$paint_s" 0.5 1)"
printf '%-44s %10s s %s\n' "exec to the first check answer" "$check_s" "< 1 s: $(verdict "$check_s" 1 1)  ($check_answer)"
printf '%-44s %8s MiB %s\n' "PSS idle, launcher + web processes" "$(mib "$idle_kib")" "< 150 MiB: $(verdict "$idle_kib" 153600 1)"
printf '%-44s %8s MiB %s\n' "PSS idle on Play, $IDLE_S s later" "$(mib "$play_kib")" ""
printf '%-44s %8s cores %s\n' "CPU idle on Play ($idle_procs processes, $IDLE_S s)" "$idle_cores" "< 0.03: $(verdict "$idle_cores" 0.03 1)"
printf '%-44s %8s MiB %s\n' "PSS peak during the install" "$(mib "$peak_kib")" "idle + engine: $(verdict "$peak_kib" "$((idle_kib + engine_kib))" 1)"
printf '%-44s %8s MiB %s\n' "engine alone (wrenpatch update, peak RSS)" "$(mib "$engine_kib")" "($engine_s s)"
printf '%-44s %12s %s\n' "progress events reaching the page" "$ev_count" "in $ev_span s ($update_result)"
printf '%-44s %8s /s  %s\n' "events per second (whole install)" "$ev_rate" "about 10: $(verdict "$ev_rate" 12 1)"
printf '%-44s %12s %s\n' "most events in any one second" "$ev_max" "never a flood: $(verdict "$ev_max" 14 1)"
sed 's/^/relay cost: /' "$WORK/relay.txt"

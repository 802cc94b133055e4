#!/usr/bin/env bash
# The download speed limit: a fresh install by `wrenpatch update --limit-rate` from nginx on
# 127.0.0.1, its rate over every span of SPAN seconds (from the progress lines, stamped as they
# arrive) beside the limit. Goal: every such span within 5 % of the limit.
#
#   SIZE_MIB=64 RATE=2M SPAN=10 bench/rate_limit.sh   (BENCH_DIR: where the data goes; KEEP=1)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
SIZE_MIB=${SIZE_MIB:-64}
RATE=${RATE:-2M}
SPAN=${SPAN:-10}

bench_setup rate-limit wrenpatch_cli gentree
echo "== a $SIZE_MIB MiB release: generating, publishing"
"$GENTREE" make "$WORK/build" --size-mib "$SIZE_MIB" --seed 1 >>"$LOG"
"$WP" publish --input "$WORK/build" --output "$WORK/store" --version 1.0 \
  --launch bin/wren-sagas --level 3 >>"$LOG"
rm -rf "$WORK/build"
start_nginx "$WORK/store" "$WORK"

echo "== installing at --limit-rate $RATE"
"$WP" update --game "$WORK/game" --url "$NGINX_URL" --limit-rate "$RATE" --progress json \
  2>&1 >/dev/null | python3 -u -c '
import sys, time
for line in sys.stdin:
    print("%.6f %s" % (time.monotonic(), line.rstrip()), flush=True)
' >"$WORK/progress"

python3 - "$WORK/progress" "$RATE" "$SPAN" <<'PY'
import json, sys
path, rate_text, span = sys.argv[1], sys.argv[2], float(sys.argv[3])
units = {"k": 1 << 10, "m": 1 << 20, "g": 1 << 30}
rate = float(rate_text[:-1]) * units[rate_text[-1].lower()] if rate_text[-1].isalpha() else float(rate_text)
samples = []
for line in open(path):
    stamp, _, text = line.partition(" ")
    try:
        report = json.loads(text)
    except ValueError:
        continue
    if report.get("phase") == "downloading":
        samples.append((float(stamp), report["done"]))
samples.sort()
# The counter may arrive out of order between workers: take the highest so far at each moment.
best, points = 0, []
for t, done in samples:
    best = max(best, done)
    points.append((t, best))
if len(points) < 2 or points[-1][0] - points[0][0] < span:
    sys.exit("the download took less than one span: raise SIZE_MIB")
whole = (points[-1][1] - points[0][1]) / (points[-1][0] - points[0][0])
low, high, j = None, None, 0
for i, (t, done) in enumerate(points):
    while j < len(points) and points[j][0] - t < span:
        j += 1
    if j == len(points):
        break
    r = (points[j][1] - done) / (points[j][0] - t)
    low = r if low is None else min(low, r)
    high = r if high is None else max(high, r)
print("limit %.0f B/s; whole download %.0f B/s (%+.1f %%)" % (rate, whole, 100 * (whole / rate - 1)))
print("over every %g s span: %.0f to %.0f B/s (%+.1f %% to %+.1f %%)" %
      (span, low, high, 100 * (low / rate - 1), 100 * (high / rate - 1)))
PY

#!/usr/bin/env bash
# How many round trips the tool waits on per page, a count that other load
# on the machine hardly changes (unlike the time a delayed pass takes): the
# tool's first and steady pass through bench/delay_proxy at a long one-way
# delay, under strace; every system call on the connection that blocks for
# at least 3/4 of the round trip is one wait on the network. A pass a
# distance D away costs about (waits x 2 D) more than on loopback. The
# waits include the connection's set-up, a fixed number per run, which two
# sizes tell apart from the waits per page (the slope, printed at the end).
# Shorter waits are on the server's work, as on loopback; their sum is
# recorded (blocked_s) but counts that work too.
#
#   bash bench/round_trips.sh [N...]   N log rows per data set (default
#                                      3000 20000)
#
# Environment:
#   BENCH_DELAY_MS   one-way delay (default 20: a round trip of 40 ms, far
#                    above the server's work on one statement, so a wait on
#                    the server alone is not counted; but more than its work
#                    on 512 statements, so a window that small shows). At a
#                    few ms the threshold is within reach of the server's
#                    stalls on a loaded machine, which then count as waits
#                    too (at 2.5 ms here: 12 a page instead of about 4)
#   BENCH_TOOLS      the tool binaries to count, separated by spaces
#                    (default this tree's build-bench one): e.g. a variant
#                    built in a scratch clone with another kInFlight
#   BENCH_REPEAT     passes of each binary (default 2)
#   BENCH_RESULTS    the results folder (default bench/results):
#                    round_trips.csv gets one row per pass
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/setup.sh
. bench/lib.sh

SIZES=("$@")
((${#SIZES[@]})) || SIZES=(3000 20000)
for n in "${SIZES[@]}"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "not a row count: $n" >&2; exit 2; }
done
DELAY_MS=${BENCH_DELAY_MS:-20}
[[ $DELAY_MS =~ ^[0-9]+(\.[0-9]+)?$ ]] && awk -v d="$DELAY_MS" 'BEGIN { exit !(d >= 0.5) }' ||
  { echo "not a delay of at least 0.5 ms: $DELAY_MS" >&2; exit 2; }
REPEAT=${BENCH_REPEAT:-2}
[[ $REPEAT =~ ^[1-9][0-9]*$ ]] || { echo "not a repeat count: $REPEAT" >&2; exit 2; }
RESULTS=${BENCH_RESULTS:-bench/results}
read -r -a TOOLS <<<"${BENCH_TOOLS:-$TOOL}"

bench_build strace
for t in "${TOOLS[@]}"; do [ -x "$t" ] || { echo "no tool binary: $t" >&2; exit 2; }; done
WORK=$PWD/build-bench/round-trips
rm -rf "$WORK"
mkdir -p "$WORK" "$RESULTS"
trap 'proxy_stop; stop_db_server' EXIT
bench_start_server "$WORK"
for N in "${SIZES[@]}"; do
  DB=vorn_round_trips_$N
  echo "== $N rows: generating"
  generate_data "$N" "$(keyholders_for "$N")"
done

CSV=$RESULTS/round_trips.csv
[ -f "$CSV" ] || echo "date,commit,tool,n,delay_ms,pass,rep,wall_s,pages,waits,waits_per_page,blocked_s,load" >"$CSV"
RUN_DATE=$(date -u +%Y-%m-%dT%H:%M:%SZ)
COMMIT=$(git rev-parse --short HEAD)
# A wait: a call that can block on the connection and took at least 3/4 of
# a round trip (strace -T gives the seconds in <...>).
MIN_S=$(awk -v d="$DELAY_MS" 'BEGIN { printf "%.4f", 1.5 * d / 1000 }')

: >"$WORK/runs.csv"
for ((rep = 1; rep <= REPEAT; rep++)); do
  for N in "${SIZES[@]}"; do
    DB=vorn_round_trips_$N
    i=0
    for t in "${TOOLS[@]}"; do
      i=$((i + 1))
      for pass in first steady; do
        if [ "$pass" = first ]; then
          reset_links
        fi
        settle
        proxy_start "$(awk -v d="$DELAY_MS" 'BEGIN { printf "%d", d * 1000 }')" "$WORK"
        TOOL=$t client_cmd tool tcp
        load=$(cut -d' ' -f1 /proc/loadavg)
        t0=$(date +%s%N)
        trace=$WORK/trace-$N-$i-$pass-$rep
        strace -f -tt -T -qq --seccomp-bpf -e trace=read,recvfrom,recvmsg,poll,ppoll,select,pselect6,epoll_wait \
          -o "$trace" "${CMD[@]}" >"$WORK/out" 2>"$WORK/err" ||
          { echo "tool failed:" >&2; cat "$WORK/err" >&2; exit 1; }
        t1=$(date +%s%N)
        proxy_stop
        pages=$(grep -c '^Found ' "$WORK/out" || true)
        # Blocked time counts calls of 1 ms and more: shorter ones wait on
        # the server's work, not on the distance.
        read -r waits blocked <<<"$(awk -v min="$MIN_S" 'match($0, /<[0-9.]+>$/) {
            s = substr($0, RSTART + 1, RLENGTH - 2) + 0; if (s >= min) n++; if (s >= 0.001) b += s }
          END { printf "%d %.3f", n, b }' "$trace")"
        wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
        per=$(awk -v w="$waits" -v p="$pages" 'BEGIN { printf "%.2f", w / p }')
        echo "$RUN_DATE,$COMMIT,$t,$N,$DELAY_MS,$pass,$rep,$wall,$pages,$waits,$per,$blocked,$load" | tee -a "$CSV" >>"$WORK/runs.csv"
        printf '   %s  %-6s run %d: %7.3f s, %s pages; %s waits of at least %s s (%s a page)\n' \
          "$t" "$pass" "$rep" "$wall" "$pages" "$waits" "$MIN_S" "$per"
      done
    done
  done
done

# Waits per page: the slope between the smallest and the largest size
# (medians over the repeats), which leaves the connection's set-up out.
echo
echo "| tool | pass | waits per run (median, by size) | set-up waits | waits per page |"
echo "|---|---|---|---|---|"
python3 - "$WORK/runs.csv" <<'PY'
import csv, statistics, sys
by = {}
for r in csv.reader(open(sys.argv[1])):
    by.setdefault((r[2], r[5], int(r[3])), []).append((int(r[8]), int(r[9])))
for tool, p in sorted({k[:2] for k in by}, key=lambda k: (k[0], k[1] != "first")):
    sizes = sorted(n for (t, q, n) in by if (t, q) == (tool, p))
    pts = [(by[(tool, p, n)][0][0], statistics.median(w for _, w in by[(tool, p, n)])) for n in sizes]
    text = ", ".join("%d rows %g" % (n, w) for n, (_, w) in zip(sizes, pts))
    if len(pts) > 1 and pts[-1][0] != pts[0][0]:
        slope = (pts[-1][1] - pts[0][1]) / (pts[-1][0] - pts[0][0])
        print("| %s | %s | %s | %.1f | %.2f |" % (tool, p, text, pts[0][1] - slope * pts[0][0], slope))
    else:
        print("| %s | %s | %s | - | - |" % (tool, p, text))
PY
echo
echo "== done: $CSV (the traces in $WORK)"

#!/usr/bin/env bash
# How long the tool holds row locks: the duration of each of its explicit
# transactions (one per page, phase 2), read from the server's own
# performance_schema, for the tool's first pass over the unix socket and
# over TCP, with its standard output going to a file, to a pipe whose reader
# first sleeps 5 s, and to a pipe whose reader takes 4 KiB every 10 ms. A
# transaction that waited on the output would last as long as the reader
# takes; one that does not stays at the server's own time.
#
#   bash bench/lock_time.sh [N]     N log rows (default 100000)
#
# Environment:
#   BENCH_REPEAT   runs of each (connection, reader) (default 3)
#   BENCH_RESULTS  the results folder (default bench/results): lock_time.csv
#                  gets one row per run (rows of earlier invocations stay)
#
# Only the tool's own account (bench_lock, with the four grants the README
# asks for) is instrumented (setup_actors), so the benchmark's own
# statements never enter the history. TIMER_WAIT is in picoseconds; the
# transaction's clock starts at its first statement that touches a table
# (the first update: no row is locked before it) and stops at its COMMIT.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/setup.sh
. bench/lib.sh

N=${1:-100000}
[[ $N =~ ^[1-9][0-9]*$ ]] || { echo "not a row count: $N" >&2; exit 2; }
REPEAT=${BENCH_REPEAT:-3}
[[ $REPEAT =~ ^[1-9][0-9]*$ ]] || { echo "not a repeat count: $REPEAT" >&2; exit 2; }
RESULTS=${BENCH_RESULTS:-bench/results}
# Every statement of a pass is a transaction in the history (the lookups as
# autocommitted ones), about 1.7 a row; the table is emptied before each run.
HISTORY=$((N * 2 + 10000))
((HISTORY <= 1048576)) || { echo "at most 500,000 rows: the history holds 1,048,576 transactions" >&2; exit 2; }

bench_build
WORK=$PWD/build-bench/lock-time
rm -rf "$WORK"
mkdir -p "$WORK" "$RESULTS"
trap stop_db_server EXIT
bench_start_server "$WORK" --performance-schema=ON --performance-schema-instrument=transaction=ON \
  --performance-schema-consumer-events-transactions-current=ON \
  --performance-schema-consumer-events-transactions-history=ON \
  --performance-schema-consumer-events-transactions-history-long=ON \
  "--performance-schema-events-transactions-history-long-size=$HISTORY"
[ "$(sql -e 'SELECT @@performance_schema_events_transactions_history_long_size')" = "$HISTORY" ] ||
  { echo "the server did not take the history size $HISTORY" >&2; exit 1; }
[ "$(sql -e "SELECT ENABLED FROM performance_schema.setup_instruments WHERE NAME = 'transaction'")" = YES ] ||
  { echo "the server does not instrument transactions" >&2; exit 1; }

DB=vorn_lock_time
echo "== $N rows: generating"
generate_data "$N" "$(keyholders_for "$N")"
echo "   $WINDOW_ROWS rows in the window"

# The tool's account: least privilege, as in the README, for both ways in.
PW=$(openssl rand -hex 12)
for host in localhost 127.0.0.1; do
  sql -e "CREATE USER 'bench_lock'@'$host' IDENTIFIED BY '$PW';
    GRANT SELECT ON $DB.vorn_access_point_log TO 'bench_lock'@'$host';
    GRANT SELECT ON $DB.vorn_transaction TO 'bench_lock'@'$host';
    GRANT SELECT ON $DB.vorn_transaction_schedule TO 'bench_lock'@'$host';
    GRANT UPDATE (transaction_id) ON $DB.vorn_access_point_log TO 'bench_lock'@'$host'"
done
# Instrument the tool's sessions alone (setup_actors applies to new sessions).
sql -e "DELETE FROM performance_schema.setup_actors;
  INSERT INTO performance_schema.setup_actors (HOST, USER, ROLE, ENABLED, HISTORY) VALUES ('%', 'bench_lock', '%', 'YES', 'YES')"

tool_cmd() {  # CONN
  local url
  if [ "$1" = tcp ]; then url="(127.0.0.1:$TAVRICK_TEST_DB_PORT)/$DB"; else url="unix($TAVRICK_TEST_DB_SOCKET)/$DB"; fi
  CMD=("$TOOL" -vorn-db-url "$url" -vorn-db-username bench_lock -vorn-db-password "$PW"
    -start "$START_TEXT" -end "$END_TEXT")
}

# The readers of the tool's standard output.
read_file() { cat >"$WORK/out"; }
read_sleepy() { sleep 5; cat >"$WORK/out"; }
read_trickle() {
  python3 -c '
import sys, time
out = open(sys.argv[1], "wb")
while True:
    b = sys.stdin.buffer.read1(4096)
    if not b:
        break
    out.write(b)
    time.sleep(0.01)' "$WORK/out"
}

CSV=$RESULTS/lock_time.csv
[ -f "$CSV" ] || echo "date,commit,n,conn,reader,rep,wall_s,linked,pages,transactions,committed,median_ms,p90_ms,max_ms,sum_ms,history_rows,history_size,load,mariadb" >"$CSV"
RUN_DATE=$(date -u +%Y-%m-%dT%H:%M:%SZ)
COMMIT=$(git rev-parse --short HEAD)
MARIADB_VERSION=$(sql -e 'SELECT VERSION()')
REF_SUM=
# One line per run, also kept for the summary below.
: >"$WORK/runs.csv"

for ((rep = 1; rep <= REPEAT; rep++)); do
  for conn in socket tcp; do
    for reader in file sleepy trickle; do
      reset_links
      settle
      sql -e "TRUNCATE TABLE performance_schema.events_transactions_history_long"
      tool_cmd "$conn"
      load=$(cut -d' ' -f1 /proc/loadavg)
      t0=$(date +%s%N)
      set +e
      "${CMD[@]}" 2>"$WORK/err" | "read_$reader"
      status=("${PIPESTATUS[@]}")
      set -e
      t1=$(date +%s%N)
      [ "${status[*]}" = "0 0" ] || { echo "tool ($conn, $reader) failed: ${status[*]}" >&2; cat "$WORK/err" >&2; exit 1; }
      seen=$(awk '/^Found [0-9]+ events$/ { s += $2 } END { print s + 0 }' "$WORK/out")
      [ "$seen" = "$WINDOW_ROWS" ] || { echo "tool read $seen rows, the window has $WINDOW_ROWS" >&2; exit 1; }
      linked=$(grep -c '^Updated log ' "$WORK/out" || true)
      pages=$(grep -c '^Found [1-9]' "$WORK/out" || true)
      sum=$(table_checksum)
      [ -n "$REF_SUM" ] || REF_SUM=$sum
      [ "$sum" = "$REF_SUM" ] || { echo "the table after run $rep ($conn, $reader) differs from the first run's" >&2; exit 1; }
      # The history must hold every transaction of the run, or the longest
      # may have been dropped.
      hist=$(sql -e "SELECT COUNT(*) FROM performance_schema.events_transactions_history_long")
      ((hist < HISTORY)) || { echo "the history is full ($hist): raise its size" >&2; exit 1; }
      sql -e "SELECT TIMER_WAIT, STATE FROM performance_schema.events_transactions_history_long
              WHERE AUTOCOMMIT = 'NO' AND END_EVENT_ID IS NOT NULL" >"$WORK/tx"
      stats=$(awk -F'\t' '{ print $1 / 1e9, $2 }' "$WORK/tx" | sort -g | awk '
        { t[NR] = $1; s += $1; if ($2 == "COMMITTED") c++ }
        function q(p,  i) { i = int(p * (NR - 1)) + 1; return t[i] }
        END { if (NR == 0) { print "0,0,,,,"; exit }
              printf "%d,%d,%.2f,%.2f,%.2f,%.1f", NR, c, (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2),
                q(0.9), t[NR], s }')
      wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
      row="$RUN_DATE,$COMMIT,$N,$conn,$reader,$rep,$wall,$linked,$pages,$stats,$hist,$HISTORY,$load,$MARIADB_VERSION"
      echo "$row" >>"$CSV"
      echo "$row" >>"$WORK/runs.csv"
      IFS=, read -r tx _ med _ max _ <<<"$stats"
      printf '   run %d %-6s %-7s %7.3f s  linked %s  transactions %s  median %s ms  max %s ms\n' \
        "$rep" "$conn" "$reader" "$wall" "$linked" "$tx" "$med" "$max"
    done
  done
done

echo
echo "Explicit transactions of the tool's first pass over $N rows ($WINDOW_ROWS in the window), $REPEAT runs each;"
echo "median: the median over the runs of each run's median; max: the longest in any run (ms)."
echo
echo "| connection | reader | wall s (median) | transactions per run | median ms | p90 ms (median) | max ms |"
echo "|---|---|---|---|---|---|---|"
python3 - "$WORK/runs.csv" <<'PY'
import csv, statistics, sys
rows = list(csv.reader(open(sys.argv[1])))
# columns: date commit n conn reader rep wall linked pages tx committed median p90 max sum hist size load mariadb
groups = {}
for r in rows:
    groups.setdefault((r[3], r[4]), []).append(r)
for (conn, reader), rs in groups.items():
    tx = sorted({r[9] for r in rs})
    print("| %s | %s | %.3f | %s | %.2f | %.2f | %.2f |" % (
        conn, reader, statistics.median(float(r[6]) for r in rs), " / ".join(tx),
        statistics.median(float(r[11]) for r in rs), statistics.median(float(r[12]) for r in rs),
        max(float(r[13]) for r in rs)))
PY
echo
echo "== done: $CSV"

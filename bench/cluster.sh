#!/usr/bin/env bash
# The pass on a three-node Galera cluster (tests/db/cluster.sh) against the
# same data on one server: the tool's first and steady pass on node 1 and
# on the single server, in paired runs (the order alternating), and the
# first pass on node 1 while another client links random open rows on
# node 2 at a few hundred a second.
#
#   bash bench/cluster.sh [N]      N log rows (default 50000)
#
# Environment:
#   BENCH_REPEAT         paired runs (default 5); the medians are reported
#   BENCH_WRITER_RUNS    runs with the writer on node 2 (default 3)
#   BENCH_WRITER_RATE    the writer's statements a second (default 400)
#
# Both targets run with the same server options (everything in the buffer
# pool, the log flushed once a second: the cluster's durability is its
# replication). After each first pass the table must equal the other
# target's (checksum of every row); with the writer, every linkable row
# must be linked once the pass and the writer are done. Work files and
# raw.csv go to build-bench/cluster/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/setup.sh

N=${1:-50000}
[[ $N =~ ^[1-9][0-9]*$ ]] || { echo "not a row count: $N" >&2; exit 2; }
REPEAT=${BENCH_REPEAT:-5}
WRITER_RUNS=${BENCH_WRITER_RUNS:-3}
WRITER_RATE=${BENCH_WRITER_RATE:-400}
for v in "$REPEAT" "$WRITER_RUNS" "$WRITER_RATE"; do
  [[ $v =~ ^[0-9]+$ ]] || { echo "not a count: $v" >&2; exit 2; }
done

. bench/lib.sh
bench_build
WORK=$PWD/build-bench/cluster
rm -rf "$WORK"
mkdir -p "$WORK/mariadb-tmp"

OPTIONS=(--innodb-buffer-pool-size=512M --innodb-log-file-size=256M --innodb-flush-log-at-trx-commit=2
  --max-allowed-packet=64M)
trap 'stop_cluster; stop_db_server' EXIT
echo "== single server"
start_db_server "${OPTIONS[@]}" "--tmpdir=$WORK/mariadb-tmp"
SINGLE_ENV=$TAVRICK_TEST_DB_DIR/env
echo "== cluster"
c0=$SECONDS
start_cluster "${OPTIONS[@]}"
echo "   synced with three nodes in $((SECONDS - c0)) s"

# use TARGET: bench/lib.sh's functions (sql, client_cmd, ...) work on the
# single server or on node 1 of the cluster.
use() {
  TARGET=$1
  # shellcheck disable=SC1090
  if [ "$1" = single ]; then . "$SINGLE_ENV"; else . "$TAVRICK_TEST_CLUSTER_NODE1"; fi
}
node2_sql() {
  mariadb "--defaults-file=$TAVRICK_TEST_CLUSTER_DIR/node2/client.cnf" -N -B "$DB" "$@"
}
# "cert_failures bf_aborts replays commits" on node 1: the tool's conflicts,
# the transactions the node replayed itself, and the COMMIT statements (one
# a page, more when pages are sent again).
wsrep_counts() {
  sql -e "SHOW GLOBAL STATUS WHERE Variable_name IN
          ('wsrep_local_cert_failures', 'wsrep_local_bf_aborts', 'wsrep_local_replays', 'Com_commit')" |
    awk '{ v[$1] = $2 } END { print v["wsrep_local_cert_failures"], v["wsrep_local_bf_aborts"], v["wsrep_local_replays"], v["Com_commit"] }'
}

for target in single cluster; do
  use "$target"
  echo "== $N rows on the $target: generating"
  generate_data "$N" "$(keyholders_for "$N")"
done
echo "   $WINDOW_ROWS rows in the window"

RAW=$WORK/raw.csv
echo "rep,target,pass,wall_s,linked,failure_lines,writer_links,writer_conflicts,cert_failures,bf_aborts,replays,pages,commits,left_open" >"$RAW"

# timed_pass PASS: one pass of the tool on the current target; sets WALL,
# LINKED, FAILED (failure lines) and OUT.
timed_pass() {
  local t0 t1 rc=0
  OUT=$WORK/$TARGET-$1-$REP.out
  client_cmd tool tcp
  t0=$(date +%s%N)
  "${CMD[@]}" >"$OUT" 2>"$OUT.err" || rc=$?
  t1=$(date +%s%N)
  WALL=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
  LINKED=$(grep -c '^Updated log ' "$OUT" || true)
  FAILED=$(grep -c '^Failed ' "$OUT" || true)
  if ((rc != 0)) && [ "${2:-}" != may-fail ]; then
    echo "the tool failed on the $TARGET ($1 pass, run $REP) with status $rc:" >&2
    tail -n 5 "$OUT" "$OUT.err" >&2
    exit 1
  fi
}

declare -A FIRST_SUM
for ((REP = 1; REP <= REPEAT; REP++)); do
  order=(single cluster)
  ((REP % 2)) || order=(cluster single)
  for target in "${order[@]}"; do
    use "$target"
    reset_links
    settle
    timed_pass first
    sum=$(table_checksum)
    FIRST_SUM[$target]=$sum
    settle
    first=$WALL first_linked=$LINKED
    timed_pass steady
    printf '%s,%s,first,%s,%s,0,,,,,,,,\n%s,%s,steady,%s,%s,0,,,,,,,,\n' "$REP" "$target" "$first" "$first_linked" \
      "$REP" "$target" "$WALL" "$LINKED" >>"$RAW"
    printf '   run %s %-7s first %7.3f s (%s linked)  steady %7.3f s\n' "$REP" "$target" "$first" "$first_linked" "$WALL"
  done
  [ "${FIRST_SUM[single]}" = "${FIRST_SUM[cluster]}" ] || {
    echo "run $REP: the cluster's table (${FIRST_SUM[cluster]}) differs from the single server's (${FIRST_SUM[single]})" >&2
    exit 1
  }
done

# The writer on node 2: random ids of the data set, each a guarded update
# to the covering transaction, paced at WRITER_RATE a second, bounded by
# count and time, until the stop file appears. Its links are the ROW_COUNT()
# lines that read 1; its certification conflicts the 1213 errors.
start_writer() {
  rm -f "$WORK/writer.stop"
  python3 - "$N" "$WRITER_RATE" "$WORK/writer.stop" <<'PY' |
import os, random, sys, time
n, rate, stop = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rnd = random.Random(18)
start = time.monotonic()
for i in range(200000):
    if os.path.exists(stop) or time.monotonic() - start > 600:
        break
    print("UPDATE vorn_access_point_log l JOIN vorn_transaction_schedule s ON s.access_point_id = l.access_point_id "
          "AND s.user_id = l.keyholder_id JOIN vorn_transaction t ON t.transaction_id = s.transaction_id "
          "SET l.transaction_id = t.transaction_id WHERE l.access_point_log_id = %d AND l.transaction_id IS NULL "
          "AND l.log_notification_id <> 24 AND t.transaction_date_start <= l.key_log_time "
          "AND t.transaction_date_end >= l.key_log_time; SELECT ROW_COUNT();" % rnd.randint(1, n), flush=True)
    time.sleep(max(0.0, start + (i + 1) / rate - time.monotonic()))
PY
    node2_sql --force >"$WORK/writer.out" 2>"$WORK/writer.err" &
  WRITER_PID=$!
}
stop_writer() {
  touch "$WORK/writer.stop"
  wait "$WRITER_PID" || true
}

use cluster
for ((REP = 1; REP <= WRITER_RUNS; REP++)); do
  reset_links
  settle
  read -r cf0 bf0 rp0 cm0 <<<"$(wsrep_counts)"
  start_writer
  sleep 1  # the writer under way before the pass starts
  timed_pass first may-fail
  stop_writer
  read -r cf1 bf1 rp1 cm1 <<<"$(wsrep_counts)"
  pages=$(grep -c '^Found [0-9]* events$' "$OUT" || true)
  writer_links=$(grep -cx 1 "$WORK/writer.out" || true)
  conflicts=$(grep -c 'ERROR 1213' "$WORK/writer.err" || true)
  # Rows a pass links that are still open, seen from node 1 once it has
  # applied everything.
  left=$(sql_db --init-command='SET SESSION wsrep_sync_wait = 1' -e "SELECT COUNT(*) FROM vorn_access_point_log l
      JOIN vorn_transaction_schedule s ON s.access_point_id = l.access_point_id AND s.user_id = l.keyholder_id
      JOIN vorn_transaction t ON t.transaction_id = s.transaction_id
      WHERE l.key_log_time BETWEEN $START_UNIX AND $END_UNIX AND l.log_notification_id <> 24
        AND l.transaction_id IS NULL
        AND t.transaction_date_start <= l.key_log_time AND t.transaction_date_end >= l.key_log_time")
  printf '%s,cluster,first+writer,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s\n' "$REP" "$WALL" "$LINKED" "$FAILED" \
    "$writer_links" "$conflicts" $((cf1 - cf0)) $((bf1 - bf0)) $((rp1 - rp0)) "$pages" $((cm1 - cm0)) "$left" >>"$RAW"
  # The take-back share: of the writer's links, how many the tool had
  # claimed first and then took back ("changed meanwhile").
  changed=$(grep -c ' changed meanwhile, left as it is$' "$OUT" || true)
  printf '   writer run %s: %7.3f s, %s "Updated log" lines, %s failure lines; writer linked %s (%s lost), %s of them taken back by the tool (%s%%);' \
    "$REP" "$WALL" "$LINKED" "$FAILED" "$writer_links" "$conflicts" "$changed" \
    "$(awk -v c="$changed" -v w="$writer_links" 'BEGIN { printf "%.0f", (w > 0 ? 100 * c / w : 0) }')"
  printf ' node 1: cert failures %s, bf aborts %s, replays %s, %s COMMITs for %s pages; left open %s\n' \
    $((cf1 - cf0)) $((bf1 - bf0)) $((rp1 - rp0)) $((cm1 - cm0)) "$pages" "$left"
done

echo "== summary ($N rows, $WINDOW_ROWS in the window; medians of $REPEAT paired runs)"
python3 - "$RAW" <<'PY'
import csv, statistics, sys
rows = list(csv.DictReader(open(sys.argv[1])))
def times(target, p):
    return [float(r["wall_s"]) for r in rows if r["target"] == target and r["pass"] == p]
for p in ("first", "steady"):
    s, c = times("single", p), times("cluster", p)
    if not s:
        continue
    ratios = [b / a for a, b in zip(s, c)]
    print(f"{p:7s} single {statistics.median(s):.3f} s  cluster node 1 {statistics.median(c):.3f} s  "
          f"cluster/single: median of paired ratios {statistics.median(ratios):.2f}x "
          f"(range {min(ratios):.2f}-{max(ratios):.2f})")
w = [r for r in rows if r["pass"] == "first+writer"]
if w:
    print(f"writer  cluster node 1 {statistics.median(float(r['wall_s']) for r in w):.3f} s median of {len(w)}; "
          "per run: time, tool's Updated/failure lines, writer links/lost, cert failures, bf aborts, node replays, "
          "COMMITs/pages, left open")
    for r in w:
        print(f"        {r['wall_s']} s, {r['linked']}/{r['failure_lines']}, {r['writer_links']}/{r['writer_conflicts']}, "
              f"{r['cert_failures']}, {r['bf_aborts']}, {r['replays']}, {r['commits']}/{r['pages']}, {r['left_open']}")
PY
echo "== done: $RAW"

#!/usr/bin/env bash
# The pass benchmark: the tool against the per-row floor (bench/floor.cc) and
# the set-based reference (one UPDATE), on the same generated data, over the
# unix socket and over TCP.
#
#   bash bench/run.sh [N...]        N log rows per data set (default:
#                                   10000 100000 1000000)
#
# Environment:
#   BENCH_CONNS    connection types, default "socket tcp"
#   BENCH_REPEAT   runs of each contender per N and connection; the median
#                  is reported (default 3 up to 100000 rows, else 1)
#
# Results: bench/results/raw.csv (every run; rows of the same N and
# connection type from earlier runs are replaced), bench/results/summary.csv,
# bench/results/pass_time.png, and the table on stdout. Work files (the
# tool's output, timings) go to build-bench/run/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/setup.sh

SIZES=("$@")
((${#SIZES[@]})) || SIZES=(10000 100000 1000000)
for n in "${SIZES[@]}"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "not a row count: $n" >&2; exit 2; }
done
read -r -a CONNS <<<"${BENCH_CONNS:-socket tcp}"
for c in "${CONNS[@]}"; do
  [[ $c == socket || $c == tcp ]] || { echo "unknown connection type: $c" >&2; exit 2; }
done

. bench/lib.sh
bench_build gnuplot-nox time
WORK=$PWD/build-bench/run
rm -rf "$WORK"
mkdir -p "$WORK" bench/results

trap stop_db_server EXIT
bench_start_server "$WORK"

MARIADB_VERSION=$(sql -e 'SELECT VERSION()')

# Global counters, as "name value" lines.
COUNTERS="'Com_stmt_execute','Com_stmt_prepare','Com_stmt_reset','Com_stmt_close','Questions','Bytes_sent','Bytes_received'"
snapshot() { sql -e "SHOW GLOBAL STATUS WHERE Variable_name IN ($COUNTERS)" >"$1"; }
counter_delta() {  # BEFORE AFTER NAME
  awk -v name="$3" 'FNR == NR { if ($1 == name) b = $2; next } $1 == name { print $2 - b }' "$1" "$2"
}
# What one snapshot pair costs in Questions by itself (the client's own
# statements), subtracted from every measured delta.
snapshot "$WORK/s0"
snapshot "$WORK/s1"
SNAPSHOT_QUESTIONS=$(counter_delta "$WORK/s0" "$WORK/s1" Questions)

# "count crc" of the links made since generation (rows open at the start).
links_checksum() {
  sql_db -e "SELECT COUNT(*), COALESCE(SUM(CRC32(CONCAT(l.access_point_log_id, ':', l.transaction_id))), 0)
             FROM vorn_access_point_log l JOIN bench_open_ids o ON o.id = l.access_point_log_id
             WHERE l.transaction_id IS NOT NULL" | tr '\t' ' '
}

RAW=$WORK/raw.csv
echo "date,n,conn,rep,contender,pass,wall_s,user_s,sys_s,maxrss_kib,window_rows,open_rows,linked,stmt_execute,stmt_prepare,stmt_reset,questions,bytes,links,links_crc,load" >"$RAW"
RUN_DATE=$(date -u +%Y-%m-%dT%H:%M:%SZ)

# Values of the current data set.
N=0 WINDOW_ROWS=0

# run_client CONN REP CONTENDER PASS: one timed pass of the tool or the floor.
run_client() {
  local conn=$1 rep=$2 who=$3 pass=$4 out=$WORK/$3-$1-$4.out tfile=$WORK/time.txt t0 t1 rc=0
  local open linked load
  open=$(open_rows)
  client_cmd "$who" "$conn"
  load=$(cut -d' ' -f1 /proc/loadavg)
  snapshot "$WORK/before"
  t0=$(date +%s%N)
  /usr/bin/time -v -o "$tfile" "${CMD[@]}" >"$out" 2>"$out.err" || rc=$?
  t1=$(date +%s%N)
  snapshot "$WORK/after"
  if ((rc != 0)); then
    echo "$who ($conn, $pass) failed with status $rc:" >&2
    tail -n 5 "$out" "$out.err" >&2
    exit 1
  fi
  if [ "$who" = tool ]; then
    linked=$(grep -c '^Updated log ' "$out" || true)
    # The pass must have read the whole window.
    local seen
    seen=$(awk '/^Found [0-9]+ events$/ { s += $2 } END { print s + 0 }' "$out")
    [ "$seen" = "$WINDOW_ROWS" ] || { echo "tool read $seen rows, the window has $WINDOW_ROWS" >&2; exit 1; }
  else
    linked=$(sed -n 's/.* linked \([0-9]*\) .*/\1/p' "$out.err")
    grep -q " rows $WINDOW_ROWS " "$out.err" || { echo "floor: $(cat "$out.err"), window $WINDOW_ROWS" >&2; exit 1; }
  fi
  local user sys rss q
  user=$(sed -n 's/^[[:space:]]*User time (seconds): //p' "$tfile")
  sys=$(sed -n 's/^[[:space:]]*System time (seconds): //p' "$tfile")
  rss=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$tfile")
  q=$(($(counter_delta "$WORK/before" "$WORK/after" Questions) - SNAPSHOT_QUESTIONS))
  local sum
  sum=$(links_checksum)
  printf '%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s\n' "$RUN_DATE" "$N" "$conn" "$rep" \
    "$who" "$pass" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')" "$user" "$sys" \
    "$rss" "$WINDOW_ROWS" "$open" "$linked" \
    "$(counter_delta "$WORK/before" "$WORK/after" Com_stmt_execute)" \
    "$(counter_delta "$WORK/before" "$WORK/after" Com_stmt_prepare)" \
    "$(counter_delta "$WORK/before" "$WORK/after" Com_stmt_reset)" "$q" \
    "$(($(counter_delta "$WORK/before" "$WORK/after" Bytes_sent) + $(counter_delta "$WORK/before" "$WORK/after" Bytes_received)))" \
    "${sum% *}" "${sum#* }" "$load" >>"$RAW"
  printf '   %-6s %-6s %-6s %8.3f s  linked %s\n' "$who" "$conn" "$pass" \
    "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print (b - a) / 1e9 }')" "$linked"
}

# run_set CONN REP: the set-based reference, timed by the server.
run_set() {
  local conn=$1 rep=$2 open us sum linked load
  open=$(open_rows)
  load=$(cut -d' ' -f1 /proc/loadavg)
  snapshot "$WORK/before"
  us=$(sql_over "$conn" -e "SET @t0 := NOW(6);
    UPDATE vorn_access_point_log l
      JOIN vorn_transaction_schedule s ON s.access_point_id = l.access_point_id AND s.user_id = l.keyholder_id
      JOIN vorn_transaction t ON t.transaction_id = s.transaction_id
    SET l.transaction_id = t.transaction_id
    WHERE l.key_log_time BETWEEN $START_UNIX AND $END_UNIX AND l.log_notification_id <> 24
      AND l.transaction_id IS NULL
      AND t.transaction_date_start <= l.key_log_time AND t.transaction_date_end >= l.key_log_time;
    SELECT ROW_COUNT(), TIMESTAMPDIFF(MICROSECOND, @t0, NOW(6));")
  snapshot "$WORK/after"
  linked=${us%%[[:space:]]*}
  us=${us##*[[:space:]]}
  sum=$(links_checksum)
  printf '%s,%s,%s,%s,set,first,%s,,,,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s\n' "$RUN_DATE" "$N" "$conn" "$rep" \
    "$(awk -v u="$us" 'BEGIN { printf "%.3f", u / 1e6 }')" "$WINDOW_ROWS" "$open" "$linked" \
    "$(counter_delta "$WORK/before" "$WORK/after" Com_stmt_execute)" \
    "$(counter_delta "$WORK/before" "$WORK/after" Com_stmt_prepare)" \
    "$(counter_delta "$WORK/before" "$WORK/after" Com_stmt_reset)" \
    "$(($(counter_delta "$WORK/before" "$WORK/after" Questions) - SNAPSHOT_QUESTIONS))" \
    "$(($(counter_delta "$WORK/before" "$WORK/after" Bytes_sent) + $(counter_delta "$WORK/before" "$WORK/after" Bytes_received)))" \
    "${sum% *}" "${sum#* }" "$load" >>"$RAW"
  printf '   %-6s %-6s %-6s %8.3f s  linked %s\n' set "$conn" first "$(awk -v u="$us" 'BEGIN { print u / 1e6 }')" "$linked"
}

# The tool's links must be the set-based ones, row for row.
TOOL_LINKS_SAVED=0
save_tool_links() {
  sql_db -e "DROP TABLE IF EXISTS bench_tool_links;
    CREATE TABLE bench_tool_links (id BIGINT NOT NULL PRIMARY KEY, tid BIGINT NOT NULL) ENGINE=InnoDB
    SELECT l.access_point_log_id AS id, l.transaction_id AS tid
    FROM vorn_access_point_log l JOIN bench_open_ids o ON o.id = l.access_point_log_id
    WHERE l.transaction_id IS NOT NULL"
  TOOL_LINKS_SAVED=1
}
diff_tool_vs_set() {
  sql_db -e "SELECT
    (SELECT COUNT(*) FROM bench_tool_links a LEFT JOIN vorn_access_point_log l ON l.access_point_log_id = a.id
      WHERE NOT (l.transaction_id <=> a.tid))
    + (SELECT COUNT(*) FROM vorn_access_point_log l JOIN bench_open_ids o ON o.id = l.access_point_log_id
      LEFT JOIN bench_tool_links a ON a.id = l.access_point_log_id
      WHERE l.transaction_id IS NOT NULL AND a.id IS NULL)"
}

for N in "${SIZES[@]}"; do
  echo "== $N rows: generating"
  g0=$(date +%s%N)
  generate_data "$N"
  echo "   generated in $(awk -v a="$g0" -v b="$(date +%s%N)" 'BEGIN { printf "%.1f", (b - a) / 1e9 }') s;" \
    "$WINDOW_ROWS rows in the window"
  repeat=${BENCH_REPEAT:-$((N <= 100000 ? 3 : 1))}
  TOOL_LINKS_SAVED=0
  for conn in "${CONNS[@]}"; do
    for ((rep = 1; rep <= repeat; rep++)); do
      echo "== $N rows, $conn, run $rep of $repeat (load: $(cut -d' ' -f1-3 /proc/loadavg))"
      # Alternate who goes first, so neither always meets the other's
      # leftovers (dirty pages, purge).
      if ((rep % 2)); then order=(tool floor); else order=(floor tool); fi
      for who in "${order[@]}"; do
        reset_links
        settle
        run_client "$conn" "$rep" "$who" first
        ((TOOL_LINKS_SAVED)) || [ "$who" != tool ] || save_tool_links
        settle
        run_client "$conn" "$rep" "$who" steady
      done
      reset_links
      settle
      run_set "$conn" "$rep"
      d=$(diff_tool_vs_set)
      [ "$d" = 0 ] || { echo "the tool's links differ from the set-based ones in $d rows" >&2; exit 1; }
    done
  done
  reset_links
done

python3 bench/summarize.py "$RAW" bench/results --machine "$(nproc) cores, $(free -g | awk '/^Mem:/ { print $2 }') GiB" \
  --server "$MARIADB_VERSION"
echo "== plot"
gnuplot bench/plot.gp
echo "== done: bench/results/summary.csv, bench/results/pass_time.png"

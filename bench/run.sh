#!/usr/bin/env bash
# The pass benchmark: the tool against the per-row floor (bench/floor.cc) and
# the set-based reference (one UPDATE), on the same generated data, over the
# unix socket and over TCP, directly or through a delay proxy that puts the
# server a network hop away.
#
#   bash bench/run.sh [N...]        N log rows per data set (default:
#                                   10000 100000 1000000)
#
# Environment:
#   BENCH_CONNS    connection types, default "socket tcp"
#   BENCH_REPEAT   runs of each contender per configuration; the median is
#                  reported (default 3 up to 100000 rows, else 1)
#   BENCH_DELAYS   one-way delays in ms, default "0"; 0 is TCP straight to
#                  the server, any other value runs TCP through
#                  bench/delay_proxy (the socket runs at 0 only)
#   BENCH_DELAY_MAX_N  delays above 0 only for data sets of at most this
#                  many rows (default 20000: the floor pays a round trip
#                  per statement, 1.6 per row)
#   BENCH_FLUSH    innodb_flush_log_at_trx_commit values, default "2"; set
#                  with SET GLOBAL before each configuration's runs
#   BENCH_RESULTS  the results folder, default bench/results (a scratch
#                  folder keeps a trial run out of the recorded results)
#   BENCH_FLOOR_MAX_N  the floor only for data sets of at most this many
#                  rows (default: always); above it the tool's tables are
#                  checked against the set-based UPDATE's alone
#   BENCH_FLOOR_MAX_DELAY  the floor only at one-way delays of at most this
#                  many ms (default: always): at several ms its round trip
#                  per statement takes minutes a pass, and the tool's ratio
#                  to its own loopback time does not need it
#   BENCH_DELAY_LIMIT  the most the tool's first pass at a delay may take
#                  against its own loopback time (default 1.3), for the
#                  summary's verdict
#   BENCH_TOOL     another build of the tool to measure (e.g. a variant
#                  built in a scratch clone); the floor and proxy are this
#                  tree's
#   BENCH_KEYHOLDERS  keyholders in every data set (default 2000); more
#                  spread the same rows over more (lock, keyholder) pairs,
#                  each with fewer rows and transactions
#
# A configuration is one N, connection type, delay and flush setting. Within
# it, each repeat runs the tool and the floor (first pass, then the steady
# pass), alternating who goes first, then the set-based UPDATE; the tool's
# steady pass runs after the set-based UPDATE, beside the other sizes'. The
# sizes take turns within each repeat (see below), so a run at one size has
# a run at the others beside it. After every
# pass the whole log table must equal the one the first pass of this data set
# left (checksum of every row and column; on a difference, the differing
# rows are printed).
#
# Results, in bench/results: raw.csv (every run; rows of the same
# configuration from earlier runs are replaced), summary.csv, pass_time.png
# (time against N) and delay_time.png (time against the delay), and the table with the target checks on stdout. Work
# files (the tool's output, timings) go to build-bench/run/.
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
read -r -a DELAYS <<<"${BENCH_DELAYS:-0}"
for d in "${DELAYS[@]}"; do
  [[ $d =~ ^[0-9]+(\.[0-9]+)?$ ]] || { echo "not a delay in ms: $d" >&2; exit 2; }
done
read -r -a FLUSHES <<<"${BENCH_FLUSH:-2}"
for f in "${FLUSHES[@]}"; do
  [[ $f =~ ^[012]$ ]] || { echo "not an innodb_flush_log_at_trx_commit value: $f" >&2; exit 2; }
done
DELAY_MAX_N=${BENCH_DELAY_MAX_N:-20000}
FLOOR_MAX_N=${BENCH_FLOOR_MAX_N:-0}
for v in "$DELAY_MAX_N" "$FLOOR_MAX_N"; do
  [[ $v =~ ^[0-9]+$ ]] || { echo "not a row count: $v" >&2; exit 2; }
done
FLOOR_MAX_DELAY=${BENCH_FLOOR_MAX_DELAY:-}
[[ -z $FLOOR_MAX_DELAY || $FLOOR_MAX_DELAY =~ ^[0-9]+(\.[0-9]+)?$ ]] || { echo "not a delay in ms: $FLOOR_MAX_DELAY" >&2; exit 2; }
DELAY_LIMIT=${BENCH_DELAY_LIMIT:-1.3}
[[ $DELAY_LIMIT =~ ^[0-9]+(\.[0-9]+)?$ ]] || { echo "not a ratio: $DELAY_LIMIT" >&2; exit 2; }

. bench/lib.sh
keyholders_for 1 >/dev/null
bench_build gnuplot-nox time
WORK=$PWD/build-bench/run
rm -rf "$WORK"
RESULTS=${BENCH_RESULTS:-bench/results}
mkdir -p "$WORK" "$RESULTS"

# The proxy must hold the delay and nothing more before it is trusted with a
# measurement (a few seconds, on a local echo server).
if awk -v d="${DELAYS[*]}" 'BEGIN { n = split(d, a, " "); for (i = 1; i <= n; i++) if (a[i] + 0 > 0) exit 0; exit 1 }'; then
  echo "== delay proxy self-check"
  if ! python3 bench/delay_proxy_test.py "$DELAY_PROXY" >"$WORK/proxy-check.log" 2>&1; then
    cat "$WORK/proxy-check.log" >&2
    exit 1
  fi
  grep -E 'round trip' "$WORK/proxy-check.log" || true
fi

trap 'proxy_stop; stop_db_server' EXIT
bench_start_server "$WORK"

MARIADB_VERSION=$(sql -e 'SELECT VERSION()')

# Global counters, as "name value" lines.
COUNTERS="'Com_stmt_execute','Com_stmt_prepare','Com_stmt_reset','Com_stmt_close','Com_commit','Questions','Bytes_sent','Bytes_received'"
snapshot() { sql -e "SHOW GLOBAL STATUS WHERE Variable_name IN ($COUNTERS)" >"$1"; }
counter_delta() {  # BEFORE AFTER NAME
  awk -v name="$3" 'FNR == NR { if ($1 == name) b = $2; next } $1 == name { print $2 - b }' "$1" "$2"
}
delta() { counter_delta "$WORK/before" "$WORK/after" "$1"; }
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
echo "date,n,conn,delay_ms,flush,rep,contender,pass,wall_s,user_s,sys_s,maxrss_kib,window_rows,open_rows,linked,stmt_execute,stmt_prepare,stmt_reset,commits,questions,bytes,links,links_crc,table_sum,proxy_cpu_s,proxy_late_p50_us,proxy_late_p99_us,proxy_late_max_us,proxy_conns,load,keyholders,server_cpu_s" >"$RAW"
RUN_DATE=$(date -u +%Y-%m-%dT%H:%M:%SZ)

# Values of the current data set and configuration.
N=0 WINDOW_ROWS=0 DELAY=0 FLUSH=2

# The table every pass of the current data set must leave: "count crc md5sum"
# and who left it first; bench_ref_table holds its rows for a diff.
REF_SUM= REF_WHO=
# check_table WHO PASS: the table now must be the reference (the first pass
# of the data set sets it). Sets TABLE_SUM.
check_table() {
  TABLE_SUM=$(table_checksum)
  if [ -z "$REF_SUM" ]; then
    REF_SUM=$TABLE_SUM REF_WHO="$1 $2 pass ($CONFIG)"
    sql_db -e "DROP TABLE IF EXISTS bench_ref_table;
      CREATE TABLE bench_ref_table (id BIGINT NOT NULL PRIMARY KEY, tid BIGINT NULL) ENGINE=InnoDB
      SELECT access_point_log_id AS id, transaction_id AS tid FROM vorn_access_point_log"
    return 0
  fi
  [ "$TABLE_SUM" != "$REF_SUM" ] || return 0
  echo "the table after the $1 $2 pass ($CONFIG, run $REP) differs from the one after the $REF_WHO:" >&2
  sql_db -e "SELECT 'row', COALESCE(l.access_point_log_id, r.id), 'now', l.transaction_id, 'reference', r.tid
    FROM vorn_access_point_log l LEFT JOIN bench_ref_table r ON r.id = l.access_point_log_id
    WHERE r.id IS NULL OR NOT (l.transaction_id <=> r.tid)
    UNION ALL SELECT 'row', r.id, 'now', 'missing', 'reference', r.tid
    FROM bench_ref_table r LEFT JOIN vorn_access_point_log l ON l.access_point_log_id = r.id
    WHERE l.access_point_log_id IS NULL LIMIT 20" >&2
  echo "(checksums: now $TABLE_SUM, reference $REF_SUM; other columns count too)" >&2
  exit 1
}

# PROXY_COUNTS: "cpu_s,late_p50,late_p99,late_max,connections" from the last
# proxy's counts line, or ",,,," without a proxy.
PROXY_COUNTS=,,,,
read_proxy_counts() {
  PROXY_COUNTS=$(awk '/^delay_proxy: connections / {
      for (i = 2; i < NF; i += 2) v[$i] = $(i + 1)
      printf "%.3f,%s,%s,%s,%s", v["user_s"] + v["sys_s"], v["late_p50_us"], v["late_p99_us"], v["late_max_us"],
        v["connections"] }' \
    "$WORK/proxy.err")
  [ -n "$PROXY_COUNTS" ] || { echo "delay proxy: no counts: $(cat "$WORK/proxy.err")" >&2; exit 1; }
}

# row_prefix CONTENDER PASS: the columns every raw.csv row starts with.
row_prefix() { printf '%s,%s,%s,%s,%s,%s,%s,%s' "$RUN_DATE" "$N" "$CONN" "$DELAY" "$FLUSH" "$REP" "$1" "$2"; }
# counter_columns: stmt_execute..bytes of the last snapshot pair.
counter_columns() {
  printf '%s,%s,%s,%s,%s,%s' "$(delta Com_stmt_execute)" "$(delta Com_stmt_prepare)" "$(delta Com_stmt_reset)" \
    "$(delta Com_commit)" "$(($(delta Questions) - SNAPSHOT_QUESTIONS))" \
    "$(($(delta Bytes_sent) + $(delta Bytes_received)))"
}

# run_client WHO PASS: one timed pass of the tool or the floor, through a
# proxy of its own when the configuration has a delay.
run_client() {
  local who=$1 pass=$2 out=$WORK/$1-$CONN-$2.out tfile=$WORK/time.txt t0 t1 rc=0
  local open linked load wall cpu0 cpu
  open=$(open_rows)
  PROXY_COUNTS=,,,,
  [ "$DELAY" = 0 ] || proxy_start "$(awk -v d="$DELAY" 'BEGIN { printf "%d", d * 1000 }')" "$WORK"
  client_cmd "$who" "$CONN"
  load=$(cut -d' ' -f1 /proc/loadavg)
  snapshot "$WORK/before"
  cpu0=$(server_cpu)
  t0=$(date +%s%N)
  /usr/bin/time -v -o "$tfile" "${CMD[@]}" >"$out" 2>"$out.err" || rc=$?
  t1=$(date +%s%N)
  cpu=$(server_cpu_since "$cpu0")
  snapshot "$WORK/after"
  if [ "$DELAY" != 0 ]; then
    proxy_stop
    read_proxy_counts
  fi
  if ((rc != 0)); then
    echo "$who ($CONFIG, $pass) failed with status $rc:" >&2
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
  local user sys rss sum
  user=$(sed -n 's/^[[:space:]]*User time (seconds): //p' "$tfile")
  sys=$(sed -n 's/^[[:space:]]*System time (seconds): //p' "$tfile")
  rss=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$tfile")
  wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
  sum=$(links_checksum)
  check_table "$who" "$pass"
  printf '%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s\n' "$(row_prefix "$who" "$pass")" "$wall" "$user" "$sys" \
    "$rss" "$WINDOW_ROWS" "$open" "$linked" "$(counter_columns)" "${sum% *}" "${sum#* }" "$TABLE_SUM" \
    "$PROXY_COUNTS" "$load" "$KEYHOLDERS" "$cpu" >>"$RAW"
  printf '   %-6s %-6s %8.3f s  linked %s\n' "$who" "$pass" "$wall" "$linked"
}

# run_set: the set-based reference, timed by the server (so the delay of the
# configuration does not enter; it runs straight to the server).
run_set() {
  local open us sum linked load wall cpu0 cpu
  open=$(open_rows)
  load=$(cut -d' ' -f1 /proc/loadavg)
  snapshot "$WORK/before"
  cpu0=$(server_cpu)
  us=$(sql_over "$CONN" -e "SET @t0 := NOW(6); $SET_BASED_UPDATE;
    SELECT ROW_COUNT(), TIMESTAMPDIFF(MICROSECOND, @t0, NOW(6));")
  cpu=$(server_cpu_since "$cpu0")
  snapshot "$WORK/after"
  linked=${us%%[[:space:]]*}
  us=${us##*[[:space:]]}
  wall=$(awk -v u="$us" 'BEGIN { printf "%.3f", u / 1e6 }')
  sum=$(links_checksum)
  check_table set first
  printf '%s,%s,,,,%s,%s,%s,%s,%s,%s,%s,,,,,,%s,%s,%s\n' "$(row_prefix set first)" "$wall" "$WINDOW_ROWS" "$open" \
    "$linked" "$(counter_columns)" "${sum% *}" "${sum#* }" "$TABLE_SUM" "$load" "$KEYHOLDERS" \
    "$cpu" >>"$RAW"
  printf '   %-6s %-6s %8.3f s  linked %s\n' set first "$wall" "$linked"
}

# Every data set is generated first, each in a database of its own; then
# each repeat runs every delay and every size in turn (the order of the
# sizes alternating), so that runs compared across sizes or delays were
# made side by side rather than many minutes apart (on this shared machine
# the same pass over the same data has taken 15 to 35% longer in one
# invocation than in another).
declare -A WINDOW_OF KEYHOLDERS_OF REF_SUM_OF REF_WHO_OF
for N in "${SIZES[@]}"; do
  DB=vorn_bench_$N
  KEYHOLDERS=$(keyholders_for "$N")
  echo "== $N rows, $KEYHOLDERS keyholders: generating"
  g0=$(date +%s%N)
  generate_data "$N" "$KEYHOLDERS"
  echo "   generated in $(awk -v a="$g0" -v b="$(date +%s%N)" 'BEGIN { printf "%.1f", (b - a) / 1e9 }') s;" \
    "$WINDOW_ROWS rows in the window"
  WINDOW_OF[$N]=$WINDOW_ROWS KEYHOLDERS_OF[$N]=$KEYHOLDERS REF_SUM_OF[$N]= REF_WHO_OF[$N]=
done

repeats_of() { echo "${BENCH_REPEAT:-$(($1 <= 100000 ? 3 : 1))}"; }
most_repeats=0
for N in "${SIZES[@]}"; do
  r=$(repeats_of "$N")
  ((r <= most_repeats)) || most_repeats=$r
done

# use_size N: the current data set is N's.
use_size() {
  N=$1 DB=vorn_bench_$1 WINDOW_ROWS=${WINDOW_OF[$1]} KEYHOLDERS=${KEYHOLDERS_OF[$1]}
  REF_SUM=${REF_SUM_OF[$1]} REF_WHO=${REF_WHO_OF[$1]}
  CONFIG="$N rows, $CONN, delay $DELAY ms, flush $FLUSH"
}

for FLUSH in "${FLUSHES[@]}"; do
  sql -e "SET GLOBAL innodb_flush_log_at_trx_commit = $FLUSH"
  for CONN in "${CONNS[@]}"; do
    for ((REP = 1; REP <= most_repeats; REP++)); do
      for DELAY in "${DELAYS[@]}"; do
        if awk -v d="$DELAY" 'BEGIN { exit !(d + 0 == 0) }'; then DELAY=0; else [ "$CONN" = tcp ] || continue; fi
        sizes=("${SIZES[@]}")
        ((REP % 2)) || sizes=($(printf '%s\n' "${SIZES[@]}" | tac))
        ran=()
        for size in "${sizes[@]}"; do
          [ "$DELAY" = 0 ] || ((size <= DELAY_MAX_N)) || continue
          repeat=$(repeats_of "$size")
          ((REP <= repeat)) || continue
          use_size "$size"
          ran+=("$size")
          contenders=(tool floor)
          ((FLOOR_MAX_N == 0 || N <= FLOOR_MAX_N)) || contenders=(tool)
          [ -z "$FLOOR_MAX_DELAY" ] || awk -v d="$DELAY" -v m="$FLOOR_MAX_DELAY" 'BEGIN { exit !(d + 0 <= m + 0) }' ||
            contenders=(tool)
          echo "== $CONFIG, run $REP of $repeat (load: $(cut -d' ' -f1-3 /proc/loadavg))"
          # Alternate who goes first, so neither always meets the other's
          # leftovers (dirty pages, purge).
          order=("${contenders[@]}")
          ((REP % 2)) || order=($(printf '%s\n' "${contenders[@]}" | tac))
          for who in "${order[@]}"; do
            reset_links
            settle
            run_client "$who" first
            settle
            # The tool's steady pass comes below, beside the other sizes'.
            [ "$who" = tool ] || run_client "$who" steady
          done
          reset_links
          settle
          run_set
          REF_SUM_OF[$N]=$REF_SUM REF_WHO_OF[$N]=$REF_WHO
        done
        # The set-based UPDATE left each table as a first pass does (checked),
        # so the tool's steady passes of all sizes can run back to back: a
        # steady pass is mostly the server's work, which drifts by minutes.
        for size in "${ran[@]}"; do
          use_size "$size"
          echo "== $CONFIG, run $REP: the tool's steady pass"
          settle
          run_client tool steady
        done
      done
    done
  done
done

python3 bench/summarize.py "$RAW" "$RESULTS" --machine "$(nproc) cores, $(free -g | awk '/^Mem:/ { print $2 }') GiB" \
  --server "$MARIADB_VERSION" --delay-limit "$DELAY_LIMIT"
echo "== plot"
gnuplot -e "dir='$RESULTS'" bench/plot.gp
echo "== done: $RESULTS/summary.csv, $RESULTS/pass_time.png, $RESULTS/delay_time.png"

#!/usr/bin/env bash
# Whose time the steady pass is, and what of it grows with the table: the
# tool's and the floor's steady passes over 100,000 and 1,000,000 rows, side
# by side, with the server process's CPU time and the server's own work
# counters for each. Every data set starts from the table a first pass
# leaves (here the set-based UPDATE's), which a steady pass does not change.
#
#   bash bench/steady_cpu.sh [REPEATS]     (default 4; about 5 minutes)
#
# The data sets:
#   100k        100,000 rows, 2,000 keyholders (bench/run.sh's)
#   1m          1,000,000 rows, 2,000 keyholders (bench/run.sh's)
#   1m-sparse   1,000,000 rows, 20,000 keyholders: each lookup reads as many
#               schedule rows as at 100k, so only the tables' size differs
#   100k-pages, 1m-pages
#               the same logs with no open row left: the pass is its page
#               queries alone
# Columns per pass: wall and server CPU seconds, both per row, and per row
# the index lookups the server made (Handler_read_key) and the pages it
# read in the buffer pool (Innodb_buffer_pool_read_requests).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/setup.sh
. bench/lib.sh

REPEATS=${1:-4}
[[ $REPEATS =~ ^[1-9][0-9]*$ ]] || { echo "not a repeat count: $REPEATS" >&2; exit 2; }
bench_build
WORK=$PWD/build-bench/steady-cpu
rm -rf "$WORK"
mkdir -p "$WORK"
trap stop_db_server EXIT
bench_start_server "$WORK"

declare -A WINDOW_OF
make_set() {  # NAME ROWS KEYHOLDERS
  DB=vorn_steady_${1//-/_}
  echo "== $1: generating and linking"
  generate_data "$2" "$3"
  WINDOW_OF[$1]=$WINDOW_ROWS
  sql_db -e "$SET_BASED_UPDATE"
}
make_pages_only() {  # NAME FROM
  local from=vorn_steady_${2//-/_}
  DB=vorn_steady_${1//-/_}
  echo "== $1: $2 with no open row"
  sql -e "DROP DATABASE IF EXISTS $DB; CREATE DATABASE $DB"
  sql_db <bench/sql/schema.sql
  sql_db -e "INSERT INTO vorn_access_point_log SELECT access_point_log_id, log_notification_id, keyholder_id,
               access_point_id, key_log_time, IFNULL(transaction_id, -1) FROM $from.vorn_access_point_log;
             ANALYZE TABLE vorn_access_point_log" >/dev/null
  WINDOW_OF[$1]=${WINDOW_OF[$2]}
}
make_set 100k 100000 2000
make_set 1m 1000000 2000
make_set 1m-sparse 1000000 20000
make_pages_only 100k-pages 100k
make_pages_only 1m-pages 1m
settle

counters() {
  sql -e "SHOW GLOBAL STATUS WHERE Variable_name IN ('Handler_read_key', 'Innodb_buffer_pool_read_requests')" |
    sort | cut -f2 | paste -sd' '
}

printf '| contender | data set | run | wall s | server CPU s | µs per row | server CPU µs per row | index lookups per row | buffer pool pages per row |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
for ((rep = 1; rep <= REPEATS; rep++)); do
  for run in tool:100k tool:1m tool:1m-sparse tool:100k-pages tool:1m-pages floor:100k floor:1m; do
    who=${run%%:*} set=${run#*:}
    DB=vorn_steady_${set//-/_}
    client_cmd "$who" tcp
    read -r k0 p0 <<<"$(counters)"
    c0=$(server_cpu)
    t0=$(date +%s%N)
    "${CMD[@]}" >"$WORK/$who.out" 2>"$WORK/$who.err" || { cat "$WORK/$who.err" >&2; exit 1; }
    t1=$(date +%s%N)
    cpu=$(server_cpu_since "$c0")
    read -r k1 p1 <<<"$(counters)"
    awk -v rows="${WINDOW_OF[$set]}" -v who="$who" -v set="$set" -v r="$rep" -v a="$t0" -v b="$t1" -v cpu="$cpu" \
      -v k="$((k1 - k0))" -v p="$((p1 - p0))" \
      'BEGIN { w = (b - a) / 1e9
               printf "| %s | %s | %d | %.3f | %.2f | %.2f | %.2f | %.2f | %.2f |\n", who, set, r, w, cpu,
                      1e6 * w / rows, 1e6 * cpu / rows, k / rows, p / rows }'
  done
done

#!/usr/bin/env bash
# Whose time the steady pass is: the tool's and the floor's steady passes
# over 100,000 and 1,000,000 rows, side by side, with the server process's
# CPU time for each. Both start from the table a first pass leaves (here the
# set-based UPDATE's), which a steady pass does not change.
#
#   bash bench/steady_cpu.sh [REPEATS]     (default 4; about 5 minutes)
#
# Prints one line per pass: wall and server CPU seconds, and both per row.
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
for n in 100000 1000000; do
  DB=vorn_bench_$n
  echo "== $n rows: generating and linking"
  generate_data "$n" "$(keyholders_for "$n")"
  WINDOW_OF[$n]=$WINDOW_ROWS
  sql_db -e "$SET_BASED_UPDATE"
done
settle

printf '| contender | N | run | wall s | server CPU s | µs per row | server CPU µs per row |\n|---|---|---|---|---|---|---|\n'
for ((rep = 1; rep <= REPEATS; rep++)); do
  for who in tool floor; do
    for n in 100000 1000000; do
      DB=vorn_bench_$n
      client_cmd "$who" tcp
      c0=$(server_cpu)
      t0=$(date +%s%N)
      "${CMD[@]}" >"$WORK/$who.out" 2>"$WORK/$who.err" || { cat "$WORK/$who.err" >&2; exit 1; }
      t1=$(date +%s%N)
      c1=$(server_cpu)
      awk -v rows="${WINDOW_OF[$n]}" -v who="$who" -v n="$n" -v r="$rep" -v a="$t0" -v b="$t1" -v c="$c0" -v d="$c1" \
        'BEGIN { w = (b - a) / 1e9; printf "| %s | %d | %d | %.3f | %.2f | %.2f | %.2f |\n", who, n, r, w, d - c,
                 1e6 * w / rows, 1e6 * (d - c) / rows }'
    done
  done
done

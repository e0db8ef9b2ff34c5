#!/usr/bin/env bash
# What the schedule's index on (access point, keyholder) is worth: the
# tool's first pass and the set-based UPDATE over the same generated data,
# with the index and after dropping it, over TCP, with the server's CPU time.
# Every pass must leave the same table (checksum of every row).
#
#   bash bench/index_cost.sh [N [REPEATS]]     (default 100000 rows, 3 runs)
#
# BENCH_TOOL measures another build of the tool (see bench/lib.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/setup.sh
. bench/lib.sh

N=${1:-100000}
REPEATS=${2:-3}
[[ $N =~ ^[1-9][0-9]*$ && $REPEATS =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [N [REPEATS]]" >&2; exit 2; }
bench_build
WORK=$PWD/build-bench/index-cost
rm -rf "$WORK"
mkdir -p "$WORK"
trap stop_db_server EXIT
bench_start_server "$WORK"
DB=vorn_index_cost
echo "== $N rows: generating"
generate_data "$N" "$(keyholders_for "$N")"
OPEN=$(open_rows)
REF=

# pass WHO INDEX REP: one timed first pass from the generated state.
pass() {
  local who=$1 index=$2 rep=$3 t0 t1 c0 cpu sum
  reset_links
  settle
  c0=$(server_cpu)
  t0=$(date +%s%N)
  if [ "$who" = tool ]; then
    client_cmd tool tcp
    "${CMD[@]}" >"$WORK/tool.out" 2>"$WORK/tool.err" || { cat "$WORK/tool.err" >&2; exit 1; }
  else
    sql_db -e "$SET_BASED_UPDATE"
  fi
  t1=$(date +%s%N)
  cpu=$(server_cpu_since "$c0")
  sum=$(table_checksum)
  [ -n "$REF" ] || REF=$sum
  [ "$sum" = "$REF" ] || { echo "the $who pass ($index) left another table: $sum, not $REF" >&2; exit 1; }
  awk -v who="$who" -v idx="$index" -v r="$rep" -v a="$t0" -v b="$t1" -v cpu="$cpu" -v rows="$OPEN" \
    'BEGIN { w = (b - a) / 1e9
             printf "| %s | %s | %d | %.2f | %.2f | %.1f |\n", who, idx, r, w, cpu, 1e6 * cpu / rows }'
}

printf '| contender | schedule index | run | wall s | server CPU s | server CPU µs per open row |\n'
printf '|---|---|---|---|---|---|\n'
for index in with without; do
  if [ "$index" = without ]; then
    sql_db -e "ALTER TABLE vorn_transaction_schedule DROP INDEX access_point_user"
  fi
  for ((rep = 1; rep <= REPEATS; rep++)); do
    pass tool "$index" "$rep"
    pass set-based "$index" "$rep"
  done
done
echo "($OPEN open rows in the window; every pass left the same table)"

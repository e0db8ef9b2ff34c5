#!/usr/bin/env bash
# The tool's peak memory (RSS) and wall time, first and steady pass, at
# each one-way delay, over one generated data set: the depth follows the
# round trip, and what it holds must stay within 16 MiB at any depth. The
# last pass at each delay is the one that reads furthest ahead with rows
# to look up: no transaction covers any row (so no page waits for a
# COMMIT), every row looked up and none linked.
#
#   bash bench/rss.sh [N]      N log rows (default 1000000)
#
# Environment: BENCH_DELAYS (one-way ms, default "0 40"). Work files go to
# build-bench/rss/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/setup.sh

N=${1:-1000000}
[[ $N =~ ^[1-9][0-9]*$ ]] || { echo "not a row count: $N" >&2; exit 2; }
read -r -a DELAYS <<<"${BENCH_DELAYS:-0 40}"

. bench/lib.sh
bench_build time
WORK=$PWD/build-bench/rss
rm -rf "$WORK"
mkdir -p "$WORK"
trap 'proxy_stop; stop_db_server' EXIT
bench_start_server "$WORK"
generate_data "$N" "$(keyholders_for "$N")"
echo "== $N rows, $WINDOW_ROWS in the window"

# pass NAME: one run of the tool; prints its wall time and peak RSS.
pass() {
  client_cmd tool tcp
  TZ=UTC /usr/bin/time -v -o "$WORK/time" "${CMD[@]}" >"$WORK/$DELAY.$1.out" 2>"$WORK/$DELAY.$1.err"
  printf '   %-8s %-10s %8s s %8s KiB RSS %7s lines\n' "$DELAY" "$1" \
    "$(sed -n 's/^\tElapsed (wall clock) time (h:mm:ss or m:ss): //p' "$WORK/time")" \
    "$(sed -n 's/^\tMaximum resident set size (kbytes): //p' "$WORK/time")" "$(wc -l <"$WORK/$DELAY.$1.out")"
}

echo "   delay ms pass        wall          peak RSS"
for DELAY in "${DELAYS[@]}"; do
  if awk -v d="$DELAY" 'BEGIN { exit !(d > 0) }'; then
    proxy_start "$(awk -v d="$DELAY" 'BEGIN { printf "%d", d * 1000 }')" "$WORK"
  fi
  reset_links
  pass first
  pass steady
  reset_links
  sql_db -e "UPDATE vorn_transaction SET transaction_date_end = transaction_date_end - 10000000000,
             transaction_date_start = transaction_date_start - 10000000000"
  pass uncovered
  sql_db -e "UPDATE vorn_transaction SET transaction_date_end = transaction_date_end + 10000000000,
             transaction_date_start = transaction_date_start + 10000000000"
  proxy_stop
done

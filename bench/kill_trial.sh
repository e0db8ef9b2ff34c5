#!/usr/bin/env bash
# A trial of lost connections: the tool's session KILLed at random moments
# of a first pass, while another writer links random open rows of the
# window (so that pages' one statement fails and their rows go one at a
# time), then the table compared with every line the run wrote.
#
#   bash bench/kill_trial.sh [RUNS] [KILLS] [N]    defaults: 10 runs, 8 kills
#                                                  a run, 20000 log rows
#
# The other writer links rows to the id -1, which covers nothing, so a row's
# holder tells who linked it. Per run it prints the kills made, the lines by
# kind, and the untrue ones (bench/check_lines.py): an "Updated log N to T"
# line standing (not taken back) for a row that does not hold T, a "changed
# meanwhile" or a "Failed" line for a row that holds the tool's T (an
# "outcome unknown" line apart), and a row holding T with no line of its
# own. Exits non-zero when any run has an untrue line.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/setup.sh
. bench/lib.sh

RUNS=${1:-10}
KILLS=${2:-8}
N=${3:-20000}
DB=bench_kill
WORK=$PWD/build-bench/kill_trial
mkdir -p "$WORK"

trap stop_db_server EXIT
trial_start "$WORK" "$N"

bad_runs=0
for ((run = 1; run <= RUNS; run++)); do
  reset_links
  out=$WORK/run$run.out err=$WORK/run$run.err
  trial_tool >"$out" 2>"$err" &
  tool=$!
  # The other writer: a random open row of the window at a time.
  (
    while kill -0 "$tool" 2>/dev/null; do
      sql_db -e "UPDATE vorn_access_point_log SET transaction_id = -1 WHERE transaction_id IS NULL
                 AND key_log_time BETWEEN $START_UNIX AND $END_UNIX AND access_point_log_id >= FLOOR(RAND() * $N)
                 ORDER BY access_point_log_id LIMIT 1" 2>/dev/null || true
      sleep 0.02
    done
  ) &
  writer=$!
  kills=0
  for ((k = 0; k < KILLS; k++)); do
    sleep "0.$((RANDOM % 5 + 1))"
    kill -0 "$tool" 2>/dev/null || break
    for id in $(sql -e "SELECT id FROM information_schema.processlist WHERE user = '$TRIAL_USER'"); do
      sql -e "KILL CONNECTION $id" 2>/dev/null && kills=$((kills + 1))
    done
  done
  status=0
  wait "$tool" || status=$?
  wait "$writer" 2>/dev/null || true
  trial_table "$WORK/run$run.table"
  report=$(python3 bench/check_lines.py "$out" "$WORK/run$run.table")
  echo "run $run: status $status, $kills kills: $report"
  grep -q "untrue: 0$" <<<"$(head -1 <<<"$report")" || bad_runs=$((bad_runs + 1))
done
echo "runs with an untrue line: $bad_runs of $RUNS"
((bad_runs == 0))

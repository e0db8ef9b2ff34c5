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
# kind, and the untrue ones: an "Updated log N to T" line standing (not
# taken back) for a row that does not hold T, a "changed meanwhile" or a
# "Failed" line for a row that holds the tool's T, and a row holding T with
# no line of its own. Exits non-zero when any run has an untrue line.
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

TOOL=${TOOL:-build-bench/tavrick-unifier}
[ -x "$TOOL" ] || bench_build >/dev/null
trap stop_db_server EXIT
bench_start_server "$WORK"
generate_data "$N" "$(keyholders_for "$N")"
sql_db -e "INSERT IGNORE INTO bench_open_ids SELECT access_point_log_id FROM vorn_access_point_log WHERE transaction_id IS NULL"
USER_NAME=tavrick_trial
sql -e "DROP USER IF EXISTS '$USER_NAME'@'127.0.0.1'; CREATE USER '$USER_NAME'@'127.0.0.1' IDENTIFIED BY 'trial-pw';
        GRANT SELECT, UPDATE ON $DB.* TO '$USER_NAME'@'127.0.0.1'"
URL="(127.0.0.1:$TAVRICK_TEST_DB_PORT)/$DB"

bad_runs=0
for ((run = 1; run <= RUNS; run++)); do
  reset_links
  out=$WORK/run$run.out err=$WORK/run$run.err
  TZ=UTC "$TOOL" -vorn-db-url "$URL" -vorn-db-username "$USER_NAME" \
    -vorn-db-password trial-pw -start "$START_TEXT" -end "$END_TEXT" >"$out" 2>"$err" &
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
    for id in $(sql -e "SELECT id FROM information_schema.processlist WHERE user = '$USER_NAME'"); do
      sql -e "KILL CONNECTION $id" 2>/dev/null && kills=$((kills + 1))
    done
  done
  status=0
  wait "$tool" || status=$?
  wait "$writer" 2>/dev/null || true
  sql_db -e "SELECT l.access_point_log_id, IFNULL(l.transaction_id, ''), o.id IS NOT NULL FROM vorn_access_point_log l
             LEFT JOIN bench_open_ids o ON o.id = l.access_point_log_id
             WHERE l.key_log_time BETWEEN $START_UNIX AND $END_UNIX" >"$WORK/run$run.table"
  report=$(python3 - "$out" "$WORK/run$run.table" <<'EOF'
import re, sys
lines = open(sys.argv[1], encoding='utf-8', errors='replace').read().splitlines()
rows = [l.split('\t') for l in open(sys.argv[2]).read().splitlines() if '\t' in l]
holder = {r[0]: r[1] for r in rows}
was_open = {r[0] for r in rows if r[2] == '1'}
claimed, taken_back, failed = {}, set(), {}
kinds = {'updated': 0, 'changed': 0, 'failed update': 0, 'failed lookup': 0}
for l in lines:
    m = re.match(r'Updated log (\S+) to transaction (\S+)$', l)
    if m: claimed[m[1]] = m[2]; kinds['updated'] += 1; continue
    m = re.match(r'Log (\S+) changed meanwhile, left as it is$', l)
    if m: taken_back.add(m[1]); kinds['changed'] += 1; continue
    m = re.match(r'Failed to update log (\S+): (.*)$', l)
    if m: failed[m[1]] = m[2]; taken_back.add(m[1]); kinds['failed update'] += 1; continue
    if l.startswith('Failed to look up'): kinds['failed lookup'] += 1
untrue = []
for id, t in claimed.items():
    h = holder.get(id, '')
    if id not in taken_back and h != t: untrue.append(f'{id}: line says {t}, holds {h or "nothing"}')
    if id in taken_back and h == t: untrue.append(f'{id}: taken back ({failed.get(id, "changed meanwhile")}), holds its own {t}')
for id in was_open:
    h = holder[id]
    if h and h != '-1' and claimed.get(id) != h: untrue.append(f'{id}: holds {h} with no line of its own')
reasons = {}
for r in failed.values(): reasons[r] = reasons.get(r, 0) + 1
print(' '.join(f'{k}={v}' for k, v in kinds.items()), '| failed:', reasons or '-', '| untrue:', len(untrue))
for u in untrue[:10]: print('   ', u)
EOF
)
  echo "run $run: status $status, $kills kills: $report"
  grep -q "untrue: 0$" <<<"$(head -1 <<<"$report")" || bad_runs=$((bad_runs + 1))
done
echo "runs with an untrue line: $bad_runs of $RUNS"
((bad_runs == 0))

#!/usr/bin/env bash
# The server killed (SIGKILL, gone for good) at a random moment of a first
# pass: does the run end as one page at a time ends it, and is every line
# true to the table once the server is back?
#
#   bash bench/server_kill_trial.sh [TRIALS] [N] [SEED]   defaults: 10 trials,
#                                                         100000 log rows
#
# Per trial: the moment, the exit status, the lines by kind, and what is
# wrong: a "Found" line after a row's failure line (a page read early and
# handled after the server went), failure lines on more than one page, a
# run that does not end with the page query's failure lines, an "Updated
# log N to T" line standing for a row that does not hold T, a failure line
# for a row that holds the tool's T, a row holding T with no line of its
# own. Each trial waits out the tool's 30 s wait for a server. Exits
# non-zero when any trial has something wrong.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/setup.sh
. bench/lib.sh

TRIALS=${1:-10}
N=${2:-100000}
SEED=${3:-$(date +%s)}
RANDOM=$SEED
DB=bench_kill
WORK=$PWD/build-bench/server_kill_trial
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
run_tool() {
  TZ=UTC "$TOOL" -vorn-db-url "$URL" -vorn-db-username "$USER_NAME" \
    -vorn-db-password trial-pw -start "$START_TEXT" -end "$END_TEXT" "$@"
}
now() { date +%s.%N; }

reset_links
t0=$(now)
run_tool >/dev/null 2>&1
ref_s=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
echo "seed $SEED, $N rows, undisturbed pass ${ref_s}s"

bad=0
for ((i = 1; i <= TRIALS; i++)); do
  reset_links
  r=$RANDOM
  at=$(awk -v r="$r" -v t="$ref_s" 'BEGIN { printf "%.2f", 0.1 + (t * 0.9 - 0.1) * r / 32767 }')
  out=$WORK/$i.out err=$WORK/$i.err
  run_tool >"$out" 2>"$err" &
  tool=$!
  sleep "$at"
  bash tests/db/server.sh kill9 "$db_server_dir" 2>/dev/null
  status=0
  wait "$tool" || status=$?
  bash tests/db/server.sh restart "$db_server_dir" 0 2>/dev/null
  sql_db -e "SELECT l.access_point_log_id, IFNULL(l.transaction_id, ''), o.id IS NOT NULL FROM vorn_access_point_log l
             LEFT JOIN bench_open_ids o ON o.id = l.access_point_log_id
             WHERE l.key_log_time BETWEEN $START_UNIX AND $END_UNIX" >"$WORK/$i.table"
  report=$(python3 - "$out" "$WORK/$i.table" <<'EOF'
import re, sys
lines = open(sys.argv[1], encoding='utf-8', errors='replace').read().splitlines()
rows = [l.split('\t') for l in open(sys.argv[2]).read().splitlines() if '\t' in l]
holder = {r[0]: r[1] for r in rows}
was_open = {r[0] for r in rows if r[2] == '1'}
claimed, taken_back, failed = {}, set(), set()
kinds = {'found': 0, 'updated': 0, 'changed': 0, 'failed update': 0, 'failed lookup': 0}
wrong = []
page, pages_failing, failure_seen = 0, set(), False
for l in lines:
    if re.match(r'Found \d+ events$', l):
        kinds['found'] += 1; page += 1
        if failure_seen and l != 'Found 0 events': wrong.append(f'"{l}" after a failure line')
        continue
    m = re.match(r'Updated log (\S+) to transaction (\S+)$', l)
    if m: claimed[m[1]] = m[2]; kinds['updated'] += 1; continue
    m = re.match(r'Log (\S+) changed meanwhile, left as it is$', l)
    if m: taken_back.add(m[1]); kinds['changed'] += 1; continue
    m = re.match(r'Failed to update log (\S+): ', l)
    if m:
        failed.add(m[1]); taken_back.add(m[1]); kinds['failed update'] += 1
        failure_seen = True; pages_failing.add(page); continue
    if l.startswith('Failed to look up'):
        kinds['failed lookup'] += 1; failure_seen = True; pages_failing.add(page)
if len(pages_failing) > 1: wrong.append(f'failure lines on {len(pages_failing)} pages')
ended = len(lines) >= 2 and lines[-2].startswith('Failed query events ') and \
    lines[-1].startswith('Failed to retrieve events ') and lines[-1].endswith('Found 0 events')
finished = len(lines) > 0 and lines[-1].startswith('Last event time was') is False and lines[-1] == 'Found 0 events'
if not ended and not finished: wrong.append('does not end with the page query\'s failure: ' + (lines[-1] if lines else 'no output'))
for id, t in claimed.items():
    h = holder.get(id, '')
    if id not in taken_back and h != t: wrong.append(f'{id}: line says {t}, holds {h or "nothing"}')
    if id in taken_back and h == t: wrong.append(f'{id}: taken back, holds its own {t}')
for id in was_open:
    h = holder[id]
    if h and claimed.get(id) != h: wrong.append(f'{id}: holds {h} with no line of its own')
print(' '.join(f'{k}={v}' for k, v in kinds.items()), '| wrong:', len(wrong))
for w in wrong[:6]: print('   ', w)
EOF
)
  echo "trial $i: killed at ${at}s, status $status: $report"
  grep -q "wrong: 0$" <<<"$(head -1 <<<"$report")" || bad=$((bad + 1))
done
echo "trials with something wrong: $bad of $TRIALS"
((bad == 0))

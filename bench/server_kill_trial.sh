#!/usr/bin/env bash
# The server killed (SIGKILL, gone for good) at a random moment of a first
# pass: does the run end as one page at a time ends it, and is every line
# true to the table once the server is back?
#
#   bash bench/server_kill_trial.sh [TRIALS] [N] [SEED]   defaults: 10 trials,
#                                                         100000 log rows
#
# Per trial: the moment, the exit status, the lines by kind
# (bench/check_lines.py), and what is wrong: an "Updated log N to T" line
# standing for a row that does not hold T, a failure line for a row that
# holds the tool's T, a row holding T with no line of its own; a "Found"
# line after a row's failure line (a page read early and handled after the
# server went), failure lines on more than one page, a run that does not
# end with the page query's failure lines. Each trial waits out the tool's
# 30 s wait for a server. Exits non-zero when any trial has something
# wrong.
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

trap stop_db_server EXIT
trial_start "$WORK" "$N"
now() { date +%s.%N; }

reset_links
t0=$(now)
trial_tool >/dev/null 2>&1
ref_s=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
echo "seed $SEED, $N rows, undisturbed pass ${ref_s}s"

bad=0
for ((i = 1; i <= TRIALS; i++)); do
  reset_links
  r=$RANDOM
  at=$(awk -v r="$r" -v t="$ref_s" 'BEGIN { printf "%.2f", 0.1 + (t * 0.9 - 0.1) * r / 32767 }')
  out=$WORK/$i.out err=$WORK/$i.err
  trial_tool >"$out" 2>"$err" &
  tool=$!
  sleep "$at"
  bash tests/db/server.sh kill9 "$db_server_dir" 2>/dev/null
  status=0
  wait "$tool" || status=$?
  bash tests/db/server.sh restart "$db_server_dir" 0 2>/dev/null
  trial_table "$WORK/$i.table"
  lines=$(python3 bench/check_lines.py "$out" "$WORK/$i.table")
  # How the run ended: as one page at a time ends it.
  ending=$(python3 - "$out" <<'EOF'
import re, sys
lines = open(sys.argv[1], encoding='utf-8', errors='replace').read().splitlines()
wrong = []
page, pages_failing, failure_seen = 0, set(), False
for l in lines:
    if re.match(r'Found \d+ events$', l):
        page += 1
        if failure_seen and l != 'Found 0 events': wrong.append(f'"{l}" after a failure line')
    elif l.startswith('Failed to update log ') or l.startswith('Failed to look up'):
        failure_seen = True
        pages_failing.add(page)
if len(pages_failing) > 1: wrong.append(f'failure lines on {len(pages_failing)} pages')
ended = len(lines) >= 2 and lines[-2].startswith('Failed query events ') and \
    lines[-1].startswith('Failed to retrieve events ') and lines[-1].endswith('Found 0 events')
finished = len(lines) > 0 and lines[-1] == 'Found 0 events'
if not ended and not finished: wrong.append('does not end with the page query\'s failure: ' + (lines[-1] if lines else 'no output'))
print(f'pages={page} | ending wrong: {len(wrong)}')
for w in wrong[:6]: print('   ', w)
EOF
)
  report="$(head -1 <<<"$lines") | $ending"
  extra=$(tail -n +2 <<<"$lines")
  [ -z "$extra" ] || report+=$'\n'"$extra"
  echo "trial $i: killed at ${at}s, status $status: $report"
  grep -q "untrue: 0 |.*ending wrong: 0$" <<<"$(head -1 <<<"$report")" || bad=$((bad + 1))
done
echo "trials with something wrong: $bad of $TRIALS"
((bad == 0))

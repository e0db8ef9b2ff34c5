#!/usr/bin/env bash
# The server restarted in order at a random moment of a pass, down for a
# few seconds: does the pass go on, link what an undisturbed pass links,
# and write the same lines?
#
#   bash bench/restart_trial.sh [ROWS] [TRIALS] [SEED]
#
# ROWS generated rows (default 200000), TRIALS restarts (default 5), SEED
# for the moments and down times (default the time). Needs a built tool:
# BENCH_TOOL, or build-rel/tavrick-unifier (a Release build). Starts a
# server of its own (tests/db/server.sh), stops it at the end. One line a
# trial, then the undisturbed pass's time.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

ROWS=${1:-200000}
TRIALS=${2:-5}
SEED=${3:-$(date +%s)}
TOOL=${BENCH_TOOL:-$PWD/build-rel/tavrick-unifier}
[ -x "$TOOL" ] || { echo "no tool at $TOOL: build it (cmake -B build-rel -DCMAKE_BUILD_TYPE=Release)" >&2; exit 2; }
RANDOM=$SEED
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrick-restart.XXXXXX")
env_file=$(bash tests/db/server.sh start --innodb-buffer-pool-size=1G --innodb-log-file-size=256M)
cleanup() {
  bash tests/db/server.sh stop "$(dirname "$env_file")" || true
  rm -rf "$work"
}
trap cleanup EXIT
. "$env_file"

links() { sql_db -e "SELECT access_point_log_id, transaction_id FROM vorn_access_point_log
                     WHERE transaction_id IS NOT NULL ORDER BY access_point_log_id"; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }

echo "seed $SEED, $ROWS rows"
generate_data "$ROWS" "$(keyholders_for "$ROWS")"
client_cmd tool tcp
t0=$(now)
"${CMD[@]}" >"$work/ref.out" 2>"$work/ref.err"
ref_s=$(elapsed "$t0")
links >"$work/ref.links"
echo "undisturbed: ${ref_s}s, $(grep -c '^Updated log' "$work/ref.out") links claimed, $(wc -l <"$work/ref.links") rows linked"

for ((i = 1; i <= TRIALS; i++)); do
  reset_links
  # A moment within the first 80% of the undisturbed pass, and 1.5-3.5 s
  # down on top of the stop and the start.
  # (Drawn here: $RANDOM inside $(...) would not move this shell's.)
  r1=$RANDOM r2=$RANDOM
  at=$(awk -v r="$r1" -v t="$ref_s" 'BEGIN { printf "%.2f", 0.3 + (t * 0.8 - 0.3) * r / 32767 }')
  down=$(awk -v r="$r2" 'BEGIN { printf "%.1f", 1.5 + 2 * r / 32767 }')
  t0=$(now)
  "${CMD[@]}" >"$work/$i.out" 2>"$work/$i.err" &
  pid=$!
  sleep "$at"
  r0=$(now)
  bash tests/db/server.sh restart "$(dirname "$env_file")" "$down" 2>/dev/null
  restart_s=$(elapsed "$r0")
  status=0
  wait "$pid" || status=$?
  took=$(elapsed "$t0")
  links >"$work/$i.links"
  same_lines=no same_links=no
  cmp -s "$work/ref.out" "$work/$i.out" && same_lines=yes
  cmp -s "$work/ref.links" "$work/$i.links" && same_links=yes
  back=$(grep -o 'connected again after [^ ]*' "$work/$i.err" | head -1 || true)
  echo "trial $i: restart at ${at}s, restart took ${restart_s}s (${down}s down between stop and start);" \
    "status $status, ${took}s; lines as undisturbed: $same_lines; table as undisturbed: $same_links;" \
    "failure lines $(grep -c '^Failed' "$work/$i.out" || true);" \
    "changed meanwhile $(grep -c 'changed meanwhile' "$work/$i.out" || true); ${back:-not waited}"
  if [ "$same_lines" = no ]; then diff "$work/ref.out" "$work/$i.out" | head -5; fi
done

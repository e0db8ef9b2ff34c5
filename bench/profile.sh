#!/usr/bin/env bash
# Where the tool's client-side cost goes, in counts that other load on the
# machine does not change: the instructions it runs in user space
# (callgrind) and the system calls it makes (strace -c), per statement it
# sends, beside the per-row floor. Runs a first pass of each over the unix
# socket on a small generated data set.
#
#   bash bench/profile.sh [N]       N log rows (default 10000)
#
# Contenders: the tool as operators run it, the tool with the connection's
# liveness probe turned off (data source option checkConnLiveness=false), and
# the floor. Profiles go to build-bench/profile/ (callgrind_annotate them).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/setup.sh
. bench/lib.sh

N=${1:-10000}
[[ $N =~ ^[1-9][0-9]*$ ]] || { echo "not a row count: $N" >&2; exit 2; }
bench_build valgrind strace
OUT=$PWD/build-bench/profile
rm -rf "$OUT"
mkdir -p "$OUT"
trap stop_db_server EXIT
bench_start_server "$OUT"
generate_data "$N" "$(keyholders_for "$N")"
echo "== $N rows, $WINDOW_ROWS in the window"

executes() { sql -e "SHOW GLOBAL STATUS LIKE 'Com_stmt_execute'" | cut -f2; }

printf '\n| contender | statements | user instructions | per statement | poll | sendto | recvfrom | write | syscalls per statement |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
for who in tool tool-noprobe floor; do
  case $who in
  tool) client_cmd tool socket ;;
  tool-noprobe) client_cmd tool socket checkConnLiveness=false ;;
  floor) client_cmd floor socket ;;
  esac
  reset_links
  before=$(executes)
  strace -c -o "$OUT/$who.strace" "${CMD[@]}" >"$OUT/$who.out" 2>"$OUT/$who.err"
  stmts=$(($(executes) - before))
  reset_links
  valgrind --tool=callgrind --callgrind-out-file="$OUT/$who.callgrind" "${CMD[@]}" \
    >/dev/null 2>"$OUT/$who.valgrind"
  ir=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$OUT/$who.valgrind")
  # strace -c columns: % time, seconds, usecs/call, calls, [errors,] name
  calls() { awk -v s="$1" '$NF == s { c = $4 } END { print c + 0 }' "$OUT/$who.strace"; }
  total=$(calls total)
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$who" "$stmts" "$ir" "$((ir / stmts))" \
    "$(calls poll)" "$(calls sendto)" "$(calls recvfrom)" "$(calls write)" \
    "$(awk -v t="$total" -v s="$stmts" 'BEGIN { printf "%.2f", t / s }')"
done
echo
echo "== profiles in build-bench/profile/ (callgrind_annotate --inclusive=yes FILE)"

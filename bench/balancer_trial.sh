#!/usr/bin/env bash
# Trials of the tool behind a roundrobin balancer (bench/balancer.cc) over a
# three-node cluster (tests/db/cluster.sh), a page's COMMIT caught while the
# other nodes lag, then every line of the run checked against the table
# (bench/check_lines.py):
#
#   A  the COMMIT's session KILLed on its node while the COMMIT waits for
#      certification (held by flow control): it commits there, its reply is
#      lost, and the next connection goes to another node, which has not
#      applied it yet;
#   B  no kill: the balancer's server timeout (2 s) cuts the connection
#      while flow control holds the COMMIT; the node's session still
#      commits once the others catch up.
#
#   bash bench/balancer_trial.sh [N]     N log rows (default 20000)
#
# Environment:
#   TRIAL_WHICH        the trials (default "A B")
#   TRIAL_SEEDS        a run per seed and data source (default "1 2"); the
#                      seed picks which COMMITs are caught and, in A, how
#                      long after the COMMIT is sent the KILL goes
#   TRIAL_KILLS        COMMITs caught a run (default 3)
#   TRIAL_LAG_ROWS     rows of the write-set that makes the others lag
#                      (default 600000: some 4 s to apply on each of them)
#   TRIAL_TIMEOUT_MS   the balancer's server timeout in B (default 2000)
#   TRIAL_WORK         the work folder (default build-bench/balancer_trial)
#   TRIAL_CLUSTER      the env file of a running test cluster to use
#                      instead of starting one
#
# Each trial runs without and with wsrep_sync_wait=1 in the data source.
# The lag: every node's flow-control limit is set to one write-set
# (gcs.fc_limit=1); when the balancer sees a caught COMMIT, before passing
# it on, its hook commits a write-set of TRIAL_LAG_ROWS rows (an indexed
# column) on the COMMIT's node, then four small ones there in the
# background. The other nodes' appliers take seconds on the large one, the
# small ones fill their queues past the limit, and the cluster pauses: the
# COMMIT waits for certification until they have caught up. The hook's log
# has the session's state when it is killed (A) or what it waited on and
# how long (B); the balancer's has the cuts. On a cluster given by
# TRIAL_CLUSTER the flow-control limit stays at one write-set afterwards.
# The COMMIT is caught wherever the tool's session is at the time (node 1
# first, then the node its connection went to), and the others lag.
#
# Work files go to TRIAL_WORK. Exits non-zero when any run
# has an untrue line.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/setup.sh
. bench/lib.sh

N=${1:-20000}
[[ $N =~ ^[1-9][0-9]*$ ]] || { echo "not a row count: $N" >&2; exit 2; }
read -r -a TRIALS <<<"${TRIAL_WHICH:-A B}"
read -r -a SEEDS <<<"${TRIAL_SEEDS:-1 2}"
KILLS=${TRIAL_KILLS:-3}
LAG_ROWS=${TRIAL_LAG_ROWS:-600000}
TIMEOUT_MS=${TRIAL_TIMEOUT_MS:-2000}
for v in "$KILLS" "$LAG_ROWS" "$TIMEOUT_MS" "${SEEDS[@]}"; do
  [[ $v =~ ^[0-9]+$ ]] || { echo "not a count: $v" >&2; exit 2; }
done
for t in "${TRIALS[@]}"; do
  [[ $t =~ ^[AB]$ ]] || { echo "not a trial (A or B): $t" >&2; exit 2; }
done
WORK=${TRIAL_WORK:-$PWD/build-bench/balancer_trial}
BALANCER=$PWD/build-bench/bench/balancer
rm -rf "$WORK"
mkdir -p "$WORK"

[ -x "$TOOL" ] && [ -x "$BALANCER" ] || bench_build >/dev/null
python3 bench/balancer_test.py "$BALANCER" >"$WORK/balancer-check.log" 2>&1 || {
  echo "the balancer fails its own checks (bench/balancer_test.py):" >&2
  tail -n 20 "$WORK/balancer-check.log" >&2
  exit 1
}
if [ -n "${TRIAL_CLUSTER:-}" ]; then
  # shellcheck disable=SC1090
  . "$TRIAL_CLUSTER"
else
  trap stop_cluster EXIT
  echo "== cluster"
  start_cluster --innodb-buffer-pool-size=512M --innodb-flush-log-at-trx-commit=2 --max-allowed-packet=64M
fi
# bench/lib.sh's sql and sql_db go to node 1.
# shellcheck disable=SC1090
. "$TAVRICK_TEST_CLUSTER_NODE1"
node_sql() {  # K ARGS...: the client on node K, in the trial's database
  local k=$1
  shift
  mariadb "--defaults-file=$TAVRICK_TEST_CLUSTER_DIR/node$k/client.cnf" -N -B "$DB" "$@"
}
PORTS=()
for k in 1 2 3; do
  var=TAVRICK_TEST_CLUSTER_NODE$k
  PORTS+=("$(. "${!var}" && echo "$TAVRICK_TEST_DB_PORT")")
done

echo "== $N rows on node 1: generating"
generate_data "$N" "$(keyholders_for "$N")"
sql_db -e "CREATE TABLE trial_filler (id INT PRIMARY KEY, n INT NOT NULL, KEY (n)) ENGINE=InnoDB;
           INSERT INTO trial_filler SELECT seq, 0 FROM seq_1_to_$LAG_ROWS;
           CREATE TABLE trial_small (id INT PRIMARY KEY, n INT NOT NULL) ENGINE=InnoDB;
           INSERT INTO trial_small SELECT seq, 0 FROM seq_1_to_4"
echo "   $WINDOW_ROWS rows in the window"
# Every node has applied everything node 1 committed so far.
synced() {
  local k
  for k in 1 2 3; do node_sql "$k" --init-command='SET SESSION wsrep_sync_wait = 1' -e 'SELECT 1' >/dev/null; done
}
synced
for k in 1 2 3; do node_sql "$k" -e "SET GLOBAL wsrep_provider_options = 'gcs.fc_limit=1'"; done
# conflicts: the transactions that lost to another node's write-set so far,
# on all nodes (failed certification, or aborted by an applier).
conflicts() {
  local k sum=0 v
  for k in 1 2 3; do
    for v in $(node_sql "$k" -e "SHOW GLOBAL STATUS WHERE Variable_name IN
                                 ('wsrep_local_cert_failures', 'wsrep_local_bf_aborts')" | cut -f2); do
      sum=$((sum + v))
    done
  done
  echo "$sum"
}

# The balancer's hook: the lag before a caught COMMIT goes, and in A the
# KILL right after, each noted in the hook's log.
HOOK=$WORK/hook.sh
cat >"$HOOK" <<'HOOK'
#!/usr/bin/env bash
set -u
node=0
for k in 1 2 3; do [ "$BALANCER_PORT" = "$(cut -d' ' -f"$k" <<<"$TRIAL_PORTS")" ] && node=$k; done
on() { mariadb "--defaults-file=$TAVRICK_TEST_CLUSTER_DIR/node$node/client.cnf" -N -B "$DB" "$@"; }
note() { echo "$*" >>"$TRIAL_HOOK_LOG"; }
case $BALANCER_PHASE in
before)
  t0=$(date +%s%N)
  on -e "UPDATE trial_filler SET n = n + 1"
  for i in 1 2 3 4; do on -e "UPDATE trial_small SET n = n + 1 WHERE id = $i" >/dev/null 2>&1 & done
  sleep 0.2
  queues=""
  for k in 1 2 3; do
    [ "$k" = "$node" ] || queues+=" node$k:$(mariadb "--defaults-file=$TAVRICK_TEST_CLUSTER_DIR/node$k/client.cnf" -N -B \
      -e "SHOW GLOBAL STATUS LIKE 'wsrep_local_recv_queue'" | cut -f2)"
  done
  note "commit $BALANCER_SEEN on node $node (session $BALANCER_CONN_ID): lag write-set $(( ($(date +%s%N) - t0) / 1000000 )) ms, receive queues$queues"
  ;;
after)
  if [ "$TRIAL" = B ]; then
    # What the COMMIT's session waits on and how long, watched from the
    # side (the balancer goes on meanwhile): each state until the session
    # is idle or gone.
    (
      last= since=$(date +%s%N) seen=""
      for ((i = 0; i < 300; i++)); do
        state=$(on -e "SELECT IF(command = 'Sleep', 'idle', IFNULL(state, 'no state')) FROM information_schema.processlist
                       WHERE id = $BALANCER_CONN_ID")
        now=$(date +%s%N)
        if [ "$state" != "$last" ]; then
          [ -z "$last" ] || seen+=" $last $(( (now - since) / 1000000 )) ms,"
          last=$state since=$now
        fi
        [ -n "$state" ] && [ "$state" != idle ] || break
        sleep 0.05
      done
      note "commit $BALANCER_SEEN on node $node (session $BALANCER_CONN_ID):$seen then ${state:-gone}"
    ) </dev/null >/dev/null 2>&1 &
    exit 0
  fi
  sleep "0.0$(( (TRIAL_SEED * 7919 + BALANCER_SEEN * 104729) % 90 + 10 ))"
  state=$(on -e "SELECT IFNULL(state, '') FROM information_schema.processlist WHERE id = $BALANCER_CONN_ID")
  on -e "KILL CONNECTION $BALANCER_CONN_ID" 2>>"$TRIAL_HOOK_LOG"
  note "kill of commit $BALANCER_SEEN on node $node (session $BALANCER_CONN_ID), its state: ${state:-gone}"
  ;;
esac
HOOK
chmod +x "$HOOK"

# caught SEED: the numbers of the COMMITs to catch, counted over the run
# (a page's, and any page sent again), spaced so the tool is back at work
# between two.
caught() {
  python3 -c "
import random, sys
r, at, out = random.Random(int(sys.argv[1])), 0, []
for _ in range(int(sys.argv[2])):
    at += r.randint(2, 4)
    out.append(str(at))
print(','.join(out))" "$1" "$KILLS"
}

SUMMARY=$WORK/summary.tsv
printf 'trial\tsync_wait\tseed\tstatus\tcaught\tkills_waiting\tcuts\tconflicts\tupdated\toutcome_unknown\tuntrue\n' >"$SUMMARY"
bad_runs=0
for trial in "${TRIALS[@]}"; do
  for sync in off on; do
    for seed in "${SEEDS[@]}"; do
      run=$trial-$sync-$seed
      reset_links
      synced
      arm=$(caught "$seed")
      conflicts0=$(conflicts)
      timeout=0
      [ "$trial" = A ] || timeout=$TIMEOUT_MS
      : >"$WORK/$run.hook"
      TRIAL=$trial TRIAL_SEED=$seed TRIAL_PORTS="${PORTS[*]}" TRIAL_HOOK_LOG=$WORK/$run.hook DB=$DB \
        "$BALANCER" --to "$(IFS=,; echo "${PORTS[*]}")" --timeout-server-ms "$timeout" \
        --watch "COMMIT AND NO CHAIN NO RELEASE" --arm "$arm" --hook "$HOOK" --parent $$ \
        </dev/null >"$WORK/$run.balancer" 2>&1 &
      balancer=$!
      port=
      for ((i = 0; i < 100; i++)); do
        sleep 0.05
        port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$WORK/$run.balancer")
        [ -z "$port" ] || break
      done
      [ -n "$port" ] || { echo "the balancer did not start: $(cat "$WORK/$run.balancer")" >&2; exit 1; }
      url="(127.0.0.1:$port)/$DB"
      [ "$sync" = off ] || url+="?wsrep_sync_wait=1"
      status=0
      TZ=UTC "$TOOL" -vorn-db-url "$url" -vorn-db-username "$TAVRICK_TEST_DB_ADMIN_USER" \
        -vorn-db-password "$TAVRICK_TEST_DB_ADMIN_PASSWORD" -start "$START_TEXT" -end "$END_TEXT" \
        >"$WORK/$run.out" 2>"$WORK/$run.err" || status=$?
      kill -TERM "$balancer" 2>/dev/null || true
      wait "$balancer" 2>/dev/null || true
      # The table once every node has applied every commit, the killed and
      # cut sessions' too.
      synced
      node_sql 1 --init-command='SET SESSION wsrep_sync_wait = 1' -e "SELECT l.access_point_log_id,
          IFNULL(l.transaction_id, ''), o.id IS NOT NULL FROM vorn_access_point_log l
          LEFT JOIN bench_open_ids o ON o.id = l.access_point_log_id
          WHERE l.key_log_time BETWEEN $START_UNIX AND $END_UNIX" >"$WORK/$run.table"
      lost=$(($(conflicts) - conflicts0))
      report=$(python3 bench/check_lines.py "$WORK/$run.out" "$WORK/$run.table")
      armed=$(grep -c ': armed$' "$WORK/$run.balancer" || true)
      waiting=$(grep -c 'its state: Waiting for certification$' "$WORK/$run.hook" || true)
      cuts=$(grep -c '^cut connection ' "$WORK/$run.balancer" || true)
      updated=$(sed -n 's/^updated=\([0-9]*\) .*/\1/p' <<<"$report")
      unknown=$(sed -n 's/.* outcome unknown=\([0-9]*\) .*/\1/p' <<<"$report")
      untrue=$(head -1 <<<"$report" | sed -n 's/.*| untrue: \([0-9]*\)$/\1/p')
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$trial" "$sync" "$seed" "$status" "$armed/$KILLS" \
        "$waiting" "$cuts" "$lost" "$updated" "$unknown" "$untrue" >>"$SUMMARY"
      echo "trial $trial, wsrep_sync_wait $sync, seed $seed (COMMITs $arm): status $status, caught $armed," \
        "killed waiting for certification $waiting, cut $cuts, conflicts $lost: $report"
      sed 's/^/    hook: /' "$WORK/$run.hook"
      grep -v '^listening\|: session [0-9]*$' "$WORK/$run.balancer" | sed 's/^/    balancer: /' || true
      grep -v '^$' "$WORK/$run.err" | sort | uniq -c | sort -rn | head -5 | sed 's/^/    stderr: /' || true
      [ "$untrue" = 0 ] || bad_runs=$((bad_runs + 1))
    done
  done
done
echo "== summary ($WORK/summary.tsv)"
column -t -s $'\t' "$SUMMARY"
echo "runs with an untrue line: $bad_runs"
((bad_runs == 0))

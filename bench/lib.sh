# Shared by bench/run.sh and bench/profile.sh: the build, the server, the
# data set and the command lines of the contenders. Source it from the
# repository's root after scripts/lib/setup.sh; it defines functions only,
# besides the constants below.

# The window: 70 days, given to the tool as explicit times (read as
# UTC+02:00) and to the floor as the same Unix seconds.
START_TEXT='2024-03-01 00:00:00'
END_TEXT='2024-05-09 23:59:59'
START_UNIX=1709244000
END_UNIX=$((START_UNIX + 70 * 86400 - 1))
DB=vorn_bench
# BENCH_TOOL: another build of the tool to measure (a variant built
# elsewhere); the floor and the proxy are still this tree's.
TOOL=${BENCH_TOOL:-$PWD/build-bench/tavrick-unifier}
FLOOR=$PWD/build-bench/bench/floor
DELAY_PROXY=$PWD/build-bench/bench/delay_proxy

bench_build() {
  TAVRICK_PACKAGES+=("$@")
  install_missing_packages
  echo "== build (Release) in build-bench/"
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRICK_TESTS=OFF \
    -DTAVRICK_SANITIZE=OFF -DTAVRICK_FUZZ=OFF -DTAVRICK_BENCH=ON >/dev/null
  ninja -C build-bench -j2 tavrick-unifier floor delay_proxy balancer
}

# Everything fits in the buffer pool, so the runs measure the passes, not
# the disk. The server starts with the log flushed once a second rather than
# at every commit (bench/run.sh sets innodb_flush_log_at_trx_commit per
# configuration with BENCH_FLUSH): with a flush per commit, an autocommitted
# UPDATE also waits for the disk, the same wait for both per-row contenders,
# which hides the client's own cost. The caller sets the EXIT trap
# (stop_db_server).
#
# bench_start_server DIR [OPTION...]: the server's temporary files go to
# DIR/mariadb-tmp, out of the shared /tmp where other users' clean-ups can
# delete them from under a running statement; the options follow the ones
# above and so override them.
bench_start_server() {
  local dir=$1
  shift
  echo "== database server"
  mkdir -p "$dir/mariadb-tmp"
  start_db_server --innodb-buffer-pool-size=2G --innodb-log-file-size=512M \
    --innodb-flush-log-at-trx-commit=2 --max-allowed-packet=64M "--tmpdir=$dir/mariadb-tmp" "$@"
}

sql() { mariadb "--defaults-file=$TAVRICK_TEST_DB_DIR/client.cnf" -N -B "$@"; }
sql_db() { sql "$DB" "$@"; }
sql_over() {  # CONN ARGS...: the client over the given connection type
  local conn=$1
  shift
  if [ "$conn" = tcp ]; then
    sql --protocol=TCP -h 127.0.0.1 -P "$TAVRICK_TEST_DB_PORT" "$DB" "$@"
  else
    sql --protocol=SOCKET "$DB" "$@"
  fi
}

# keyholders_for N: the keyholders of an N-row data set: BENCH_KEYHOLDERS, or
# 2,000 at every size.
keyholders_for() {
  if [ -n "${BENCH_KEYHOLDERS:-}" ]; then
    [[ $BENCH_KEYHOLDERS =~ ^[1-9][0-9]*$ ]] || { echo "not a keyholder count: $BENCH_KEYHOLDERS" >&2; exit 2; }
    echo "$BENCH_KEYHOLDERS"
  else
    echo 2000
  fi
}

# generate_data N KEYHOLDERS: a fresh database with N generated log rows; sets
# WINDOW_ROWS to the number of rows a pass pages through.
generate_data() {
  local n=$1 k=$2
  sql -e "DROP DATABASE IF EXISTS $DB; CREATE DATABASE $DB"
  sql_db <bench/sql/schema.sql
  sed "s/@@N@@/$n/g; s/@@KEYHOLDERS@@/$k/g" bench/sql/generate.sql | sql_db --init-command="SET @s := $START_UNIX" >/dev/null
  # Read every table and index once so the first contender starts as warm as
  # the others.
  sql_db -e "SELECT COUNT(*), SUM(key_log_time) FROM vorn_access_point_log FORCE INDEX (key_log_time) WHERE key_log_time > 0;
             SELECT SUM(transaction_id) FROM vorn_access_point_log;
             SELECT SUM(user_id) FROM vorn_transaction_schedule FORCE INDEX (access_point_user) WHERE access_point_id > 0;
             SELECT SUM(transaction_date_end) FROM vorn_transaction" >/dev/null
  WINDOW_ROWS=$(sql_db -e "SELECT COUNT(*) FROM vorn_access_point_log
                           WHERE key_log_time BETWEEN $START_UNIX AND $END_UNIX AND log_notification_id <> 24")
}

# The set-based reference: one UPDATE that links what a pass links.
SET_BASED_UPDATE="UPDATE vorn_access_point_log l
      JOIN vorn_transaction_schedule s ON s.access_point_id = l.access_point_id AND s.user_id = l.keyholder_id
      JOIN vorn_transaction t ON t.transaction_id = s.transaction_id
    SET l.transaction_id = t.transaction_id
    WHERE l.key_log_time BETWEEN $START_UNIX AND $END_UNIX AND l.log_notification_id <> 24
      AND l.transaction_id IS NULL
      AND t.transaction_date_start <= l.key_log_time AND t.transaction_date_end >= l.key_log_time"

# server_cpu: the CPU seconds the server process has used so far.
server_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' \
    "/proc/$(cat "$TAVRICK_TEST_DB_PIDFILE")/stat"
}

# server_cpu_since SECONDS: the server's CPU seconds since server_cpu gave
# SECONDS.
server_cpu_since() { awk -v a="$1" -v b="$(server_cpu)" 'BEGIN { printf "%.2f", b - a }'; }

# Puts the log back as generated: the rows open at the start are open again.
reset_links() {
  sql_db -e "UPDATE vorn_access_point_log l JOIN bench_open_ids o ON o.id = l.access_point_log_id
             SET l.transaction_id = NULL WHERE l.transaction_id IS NOT NULL"
}

# Waits until the server has purged the old row versions that the last
# reset or pass left behind (at most two minutes), so that clean-up does not
# share the two processors with the next timed pass: with one run per size,
# the contender going second would otherwise pay for the first one's rows.
settle() {
  local h i
  for ((i = 0; i < 240; i++)); do
    h=$(sql -e "SHOW GLOBAL STATUS LIKE 'Innodb_history_list_length'" | cut -f2)
    [ "${h:-0}" -le 1000 ] && return 0
    sleep 0.5
  done
  echo "   (old row versions not purged after 120 s: $h left)" >&2
}

# Rows the next pass will look up.
open_rows() {
  sql_db -e "SELECT COUNT(*) FROM vorn_access_point_log WHERE key_log_time BETWEEN $START_UNIX AND $END_UNIX
             AND log_notification_id <> 24 AND transaction_id IS NULL
             AND keyholder_id IS NOT NULL AND access_point_id IS NOT NULL"
}

# client_cmd WHO CONN [URL_PARAMS]: sets CMD to the command line of the tool
# or the floor over the given connection type; URL_PARAMS (tool only) are
# appended to the data source as "?URL_PARAMS". TCP goes to PROXY_PORT
# when a delay proxy runs (proxy_start), else to the server.
client_cmd() {
  local who=$1 conn=$2 params=${3:-} url port=${PROXY_PORT:-$TAVRICK_TEST_DB_PORT}
  if [ "$who" = tool ]; then
    if [ "$conn" = tcp ]; then url="(127.0.0.1:$port)/$DB"; else url="unix($TAVRICK_TEST_DB_SOCKET)/$DB"; fi
    [ -z "$params" ] || url+="?$params"
    CMD=("$TOOL" -vorn-db-url "$url" -vorn-db-username "$TAVRICK_TEST_DB_ADMIN_USER"
      -vorn-db-password "$TAVRICK_TEST_DB_ADMIN_PASSWORD" -start "$START_TEXT" -end "$END_TEXT")
  else
    if [ "$conn" = tcp ]; then
      CMD=("$FLOOR" --host 127.0.0.1 --port "$port")
    else
      CMD=("$FLOOR" --socket "$TAVRICK_TEST_DB_SOCKET")
    fi
    CMD+=(--user "$TAVRICK_TEST_DB_ADMIN_USER" --password "$TAVRICK_TEST_DB_ADMIN_PASSWORD" --db "$DB"
      --start "$START_UNIX" --end "$END_UNIX")
  fi
}

# "count crc md5sum" of every row of the log, all columns: two passes that
# leave the same table give the same three numbers.
table_checksum() {
  sql_db -e "SELECT COUNT(*), COALESCE(SUM(CRC32(r)), 0), COALESCE(SUM(CONV(LEFT(MD5(r), 12), 16, 10)), 0)
             FROM (SELECT CONCAT_WS(',', access_point_log_id, IFNULL(log_notification_id, '-'),
                     IFNULL(keyholder_id, '-'), IFNULL(access_point_id, '-'), IFNULL(key_log_time, '-'),
                     IFNULL(transaction_id, '-')) AS r FROM vorn_access_point_log) t" | tr '\t' ' '
}

# proxy_start DELAY_US DIR: a delay proxy in front of the server's TCP port
# (bench/delay_proxy.cc); sets PROXY_PID and PROXY_PORT. It ends by itself
# when this script's process is gone, or after BENCH_PROXY_MAX_S seconds.
PROXY_PID= PROXY_PORT=
proxy_start() {
  local i
  : >"$2/proxy.out"  # the background job may open it after the first look
  "$DELAY_PROXY" --to "$TAVRICK_TEST_DB_PORT" --delay-us "$1" --max-seconds "${BENCH_PROXY_MAX_S:-7200}" \
    --parent $$ </dev/null >"$2/proxy.out" 2>"$2/proxy.err" &
  PROXY_PID=$!
  for ((i = 0; i < 100; i++)); do
    PROXY_PORT=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$2/proxy.out")
    [ -z "$PROXY_PORT" ] || return 0
    kill -0 "$PROXY_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "delay proxy did not start: $(cat "$2/proxy.err")" >&2
  proxy_stop
  return 1
}

# proxy_stop: ends the proxy started last (by its pid); its counts line is
# left in DIR/proxy.err. A signal sent before the job has become the proxy
# can be lost in the shell that is about to start it, so it is sent again
# until the process has ended.
proxy_stop() {
  [ -n "$PROXY_PID" ] || return 0
  local i state
  for ((i = 0; i < 100; i++)); do
    kill -TERM "$PROXY_PID" 2>/dev/null || break
    sleep 0.05
    state=$(awk '{ print $3 }' "/proc/$PROXY_PID/stat" 2>/dev/null || true)
    [ -n "$state" ] && [ "$state" != Z ] || break
  done
  wait "$PROXY_PID" 2>/dev/null || true
  PROXY_PID= PROXY_PORT=
}

# The fault trials (bench/kill_trial.sh, bench/server_kill_trial.sh).
# trial_start WORK N: a server of its own (the caller sets the EXIT trap,
# stop_db_server), N generated rows with their open ids kept, and an account
# with only the grants the tool needs; trial_tool ARGS... runs the tool over
# the window as that account; trial_table FILE writes a row per log row of
# the window for bench/check_lines.py.
TRIAL_USER=tavrick_trial
trial_start() {
  local work=$1 n=$2
  TOOL=${TOOL:-build-bench/tavrick-unifier}
  [ -x "$TOOL" ] || bench_build >/dev/null
  bench_start_server "$work"
  generate_data "$n" "$(keyholders_for "$n")"
  sql_db -e "INSERT IGNORE INTO bench_open_ids SELECT access_point_log_id FROM vorn_access_point_log WHERE transaction_id IS NULL"
  sql -e "DROP USER IF EXISTS '$TRIAL_USER'@'127.0.0.1'; CREATE USER '$TRIAL_USER'@'127.0.0.1' IDENTIFIED BY 'trial-pw';
          GRANT SELECT, UPDATE ON $DB.* TO '$TRIAL_USER'@'127.0.0.1'"
}
trial_tool() {
  TZ=UTC "$TOOL" -vorn-db-url "(127.0.0.1:$TAVRICK_TEST_DB_PORT)/$DB" -vorn-db-username "$TRIAL_USER" \
    -vorn-db-password trial-pw -start "$START_TEXT" -end "$END_TEXT" "$@"
}
trial_table() {
  sql_db -e "SELECT l.access_point_log_id, IFNULL(l.transaction_id, ''), o.id IS NOT NULL FROM vorn_access_point_log l
             LEFT JOIN bench_open_ids o ON o.id = l.access_point_log_id
             WHERE l.key_log_time BETWEEN $START_UNIX AND $END_UNIX" >"$1"
}

#!/usr/bin/env bash
# One whole pass of the tool under valgrind's memcheck: no leak, no invalid
# access. Valgrind and the sanitizers do not mix, so this builds a plain
# RelWithDebInfo binary in build-valgrind/, starts a throwaway database
# server, loads a small fixture with the mariadb client, runs the pass, checks
# the exit status and that the open rows were linked, and stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/setup.sh

TAVRICK_PACKAGES+=(valgrind)
install_missing_packages

echo "== build (no sanitizers)"
configure_and_build build-valgrind -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRICK_SANITIZE=OFF -DTAVRICK_TESTS=OFF -DTAVRICK_WERROR=ON

echo "== test database server"
work=
cleanup() {
  stop_db_server
  [ -z "$work" ] || rm -rf "$work"
}
trap cleanup EXIT
start_db_server
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrick-valgrind.XXXXXX")

db=valgrind_check
sql() { mariadb "--defaults-file=$TAVRICK_TEST_DB_DIR/client.cnf" "$@"; }
sql -e "CREATE DATABASE $db"
# 1200 rows over two pages: 1080 linkable, every 10th without a transaction;
# one row already linked and one outside the window stay as they are.
sql "$db" <<'SQL'
CREATE TABLE vorn_access_point_log (access_point_log_id BIGINT NOT NULL PRIMARY KEY,
  log_notification_id INT, keyholder_id VARCHAR(64), access_point_id VARCHAR(64),
  key_log_time BIGINT, transaction_id VARCHAR(64), KEY (key_log_time));
CREATE TABLE vorn_transaction (transaction_id VARCHAR(64) NOT NULL PRIMARY KEY,
  transaction_date_start BIGINT, transaction_date_end BIGINT);
CREATE TABLE vorn_transaction_schedule (id BIGINT AUTO_INCREMENT PRIMARY KEY,
  transaction_id VARCHAR(64), access_point_id VARCHAR(64), user_id VARCHAR(64));
INSERT INTO vorn_transaction VALUES ('T1', 1685577600, 1685620000), ('T2', 1685620001, 1685663999);
INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id)
  VALUES ('T1', 'L', 'U'), ('T2', 'L', 'U');
INSERT INTO vorn_access_point_log
  SELECT seq, 1, IF(seq % 10 = 0, 'NOBODY', 'U'), 'L', 1685663999 - seq * 30, NULL FROM seq_1_to_1200;
INSERT INTO vorn_access_point_log VALUES (5000, 1, 'U', 'L', 1685600000, 'OLD'),
  (5001, 1, 'U', 'L', 1685663999 + 1, NULL);
SQL

echo "== the pass under valgrind"
# The client library logs in on a stack of its own (its non-blocking API).
# On the thread that opens the second connection that stack lies within
# valgrind's default 2 MB of the thread's own, so valgrind took each switch
# for a stack frame and reported the library's every access there; no frame
# of the tool's comes near 64 KiB, so a smaller bound tells them apart.
rc=0
TZ=UTC valgrind --tool=memcheck --max-stackframe=65536 --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect,possible \
  --errors-for-leak-kinds=definite,indirect,possible --track-origins=yes --log-file="$work/valgrind.log" \
  build-valgrind/tavrick-unifier -vorn-db-url "(127.0.0.1:$TAVRICK_TEST_DB_PORT)/$db" \
  -vorn-db-username "$TAVRICK_TEST_DB_ADMIN_USER" -vorn-db-password "$TAVRICK_TEST_DB_ADMIN_PASSWORD" \
  -start "2023-06-01 02:00:00" -end "2023-06-02 01:59:59" >"$work/out" 2>"$work/err" || rc=$?
fail() {
  echo "valgrind_check: $*" >&2
  cat "$work/valgrind.log" >&2
  tail -n 20 "$work/out" "$work/err" >&2
  exit 1
}
((rc == 0)) || fail "the tool under valgrind exited with $rc"
grep -q "ERROR SUMMARY: 0 errors" "$work/valgrind.log" || fail "memcheck reported errors"
updated=$(grep -c '^Updated log ' "$work/out" || true)
[ "$updated" = 1080 ] || fail "expected 1080 update lines, got $updated"
linked=$(sql -N "$db" -e "SELECT COUNT(*) FROM vorn_access_point_log WHERE transaction_id IN ('T1', 'T2')")
[ "$linked" = 1080 ] || fail "expected 1080 linked rows, found $linked"
untouched=$(sql -N "$db" -e "SELECT CONCAT(
  (SELECT transaction_id FROM vorn_access_point_log WHERE access_point_log_id = 5000), ',',
  (SELECT COUNT(*) FROM vorn_access_point_log WHERE access_point_log_id = 5001 AND transaction_id IS NULL))")
[ "$untouched" = "OLD,1" ] || fail "rows outside the pass were changed: $untouched"
echo "== valgrind check passed: 1080 rows linked, no memcheck errors"

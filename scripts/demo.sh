#!/usr/bin/env bash
# The demo, on a fresh Debian machine as root: installs what is missing,
# builds the tool (release) in build-demo/, starts a throwaway MariaDB server,
# loads the sample access log of demo/sample.sql, gives the tool an account
# with only the grants it needs, and runs it. The server is stopped on exit.
#
#   scripts/demo.sh                    install, build, run the demo
#   scripts/demo.sh --no-build [--binary PATH]
#                                      skip install and build and run PATH
#                                      (default build-demo/tavrick-unifier)
#
# Exits non-zero unless the run ends with status 0 and links exactly the
# rows that have a transaction to link to, and a second run links none.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/setup.sh

build=1
binary="build-demo/tavrick-unifier"
while (($#)); do
  case $1 in
  --no-build) build=0 ;;
  --binary)
    (($# >= 2)) || { echo "demo.sh: --binary needs a path" >&2; exit 2; }
    binary=$2
    shift
    ;;
  *)
    echo "usage: demo.sh [--no-build] [--binary PATH]" >&2
    exit 2
    ;;
  esac
  shift
done

section() { printf '\n== %s\n' "$*"; }
fail() {
  echo "demo: FAILED: $*" >&2
  exit 1
}

if ((build)); then
  install_missing_packages
  section "build (release) in build-demo/"
  configure_and_build build-demo -DTAVRICK_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
fi
[ -x "$binary" ] || fail "no tool binary at $binary"

section "throwaway MariaDB server"
trap stop_db_server EXIT
start_db_server
port=$TAVRICK_TEST_DB_PORT

admin() {
  MYSQL_PWD=$TAVRICK_TEST_DB_ADMIN_PASSWORD mariadb --user="$TAVRICK_TEST_DB_ADMIN_USER" \
    --socket="$TAVRICK_TEST_DB_SOCKET" "$@"
}
value() { admin -N -B vorn -e "$1"; }

section "sample database vorn (demo/sample.sql)"
admin -e 'CREATE DATABASE vorn'
admin vorn <demo/sample.sql

# Open rows in the last ten weeks (the default look-back) that have a
# transaction covering them: the rows a run should link. The sample keeps
# its rows well away from the window's start, so the few seconds between
# this count and the run do not matter.
linkable=$(value "
  SELECT COUNT(*) FROM vorn_access_point_log l
  WHERE l.transaction_id IS NULL AND l.keyholder_id IS NOT NULL
    AND l.access_point_id IS NOT NULL AND l.log_notification_id != 24
    AND l.key_log_time BETWEEN UNIX_TIMESTAMP() - 70 * 86400 AND UNIX_TIMESTAMP()
    AND EXISTS (
      SELECT 1 FROM vorn_transaction t
      JOIN vorn_transaction_schedule s ON s.transaction_id = t.transaction_id
      WHERE t.transaction_date_start <= l.key_log_time
        AND t.transaction_date_end >= l.key_log_time
        AND s.access_point_id = l.access_point_id AND s.user_id = l.keyholder_id)")

show_counts() {
  admin -t vorn -e "
    SELECT COUNT(*) AS log_rows,
           SUM(transaction_id IS NOT NULL) AS linked,
           SUM(transaction_id IS NULL AND keyholder_id IS NOT NULL
               AND access_point_id IS NOT NULL) AS open,
           SUM(keyholder_id IS NULL OR access_point_id IS NULL) AS no_keyholder_or_lock,
           SUM(log_notification_id = 24) AS notification_24,
           SUM(key_log_time < UNIX_TIMESTAMP() - 70 * 86400) AS older_than_10_weeks
    FROM vorn_access_point_log"
}
linked_count() { value "SELECT COUNT(*) FROM vorn_access_point_log WHERE transaction_id IS NOT NULL"; }
show_counts
echo "open rows in the last ten weeks with a transaction to link to: $linkable"
linked_before=$(linked_count)

section "least-privilege account for the tool"
password=$(openssl rand -hex 12)
# The server resolves no host names, so TCP logins from 127.0.0.1 need an
# account of that host; socket logins use 'localhost'.
for host in 127.0.0.1 localhost; do
  account="'tavrick'@'$host'"
  statements="CREATE USER $account IDENTIFIED BY '$password';
GRANT SELECT ON vorn.vorn_access_point_log TO $account;
GRANT SELECT ON vorn.vorn_transaction TO $account;
GRANT SELECT ON vorn.vorn_transaction_schedule TO $account;
GRANT UPDATE (transaction_id) ON vorn.vorn_access_point_log TO $account;"
  sed "s/IDENTIFIED BY '[^']*'/IDENTIFIED BY '...'/" <<<"$statements"
  admin -e "$statements"
done

url="(127.0.0.1:$port)/vorn"
args=(-vorn-db-url "$url" -vorn-db-username tavrick -vorn-db-password "$password")
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"; stop_db_server' EXIT

# run_tool ARGS...: runs the tool with output to $out and $err; sets $status.
run_tool() {
  status=0
  "$binary" "$@" >"$out" 2>"$err" || status=$?
}

# Prints the output, keeping the first three lines of each run of
# "Updated log" lines and counting the rest.
show_output() {
  awk '
    /^Updated log / { n++; if (n <= 3) print; next }
    { if (n > 3) printf "    ... %d more \"Updated log\" lines\n", n - 3; n = 0; print }
    END { if (n > 3) printf "    ... %d more \"Updated log\" lines\n", n - 3 }' "$out"
  if [ -s "$err" ]; then
    echo "-- standard error:"
    cat "$err"
  fi
  echo "-- exit status: $status"
}

section "check mode: tavrick-unifier -vorn-db-url '$url' -vorn-db-username tavrick -vorn-db-password ... -check"
run_tool "${args[@]}" -check
show_output
((status == 0)) || fail "check mode ended with status $status"

section "run: tavrick-unifier -vorn-db-url '$url' -vorn-db-username tavrick -vorn-db-password ..."
start_time=$(date +%s)
run_tool "${args[@]}"
show_output
echo "-- took $(($(date +%s) - start_time))s"
updated_lines=$(grep -c '^Updated log ' "$out" || true)
# awk reads to the end: an early exit (head) would kill the writer with
# SIGPIPE, which pipefail turns into a failure.
first_ids=$(awk '/^Updated log [0-9]+ to transaction / && n++ < 5 { printf "%s%s", sep, $3; sep = "," }' "$out")
((status == 0)) || fail "the run ended with status $status"

section "after the run"
show_counts
linked_after=$(linked_count)
echo "linked before: $linked_before, after: $linked_after"
if [ -n "$first_ids" ]; then
  echo "the first rows this run linked, with their transaction's period:"
  admin -t vorn -e "
    SELECT l.access_point_log_id AS log_id, FROM_UNIXTIME(l.key_log_time) AS key_log_time,
           l.keyholder_id, l.access_point_id, l.transaction_id,
           FROM_UNIXTIME(t.transaction_date_start) AS period_start,
           FROM_UNIXTIME(t.transaction_date_end) AS period_end
    FROM vorn_access_point_log l JOIN vorn_transaction t USING (transaction_id)
    WHERE l.access_point_log_id IN ($first_ids)
    ORDER BY l.key_log_time DESC"
fi

section "a second run: nothing is left to link"
run_tool "${args[@]}"
grep -v '^Updated log ' "$out" || true
echo "-- exit status: $status"
again=$(grep -c '^Updated log ' "$out" || true)

((linkable > 0)) || fail "the sample has no rows to link"
((updated_lines == linkable)) || fail "$updated_lines \"Updated log\" lines, expected $linkable"
((linked_after - linked_before == linkable)) ||
  fail "$((linked_after - linked_before)) rows linked, expected $linkable"
((status == 0)) || fail "the second run ended with status $status"
((again == 0)) || fail "the second run linked $again rows again"
echo
echo "demo: linked $((linked_after - linked_before)) rows (expected $linkable)"

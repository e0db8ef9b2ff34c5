#!/usr/bin/env bash
# Every test, from a clean clone: installs what is missing (as root), builds
# with sanitizers in build-test/, starts a throwaway database server, runs the
# suite against it and stops the server again; starts a three-node cluster,
# runs the cluster tests against it and stops it; then lints the man page,
# verifies the systemd units, runs the demo with the sanitizer build, and
# builds and checks the Debian package. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/setup.sh

install_missing_packages

echo "== build"
# A compiler warning fails the build: none may come back unseen.
configure_and_build build-test -DTAVRICK_SANITIZE=ON -DTAVRICK_WERROR=ON

echo "== test database server"
trap 'stop_db_server; stop_cluster' EXIT
start_db_server

echo "== unit and database tests"
(cd build-test && ctest --output-on-failure -j2 -LE cluster)

# Two to three minutes: 40 s or more to a synced cluster, then tests that
# take nodes down one at a time.
echo "== cluster tests (three-node Galera cluster on 127.0.0.1)"
cluster_started=$SECONDS
start_cluster
echo "cluster synced in $((SECONDS - cluster_started)) s"
cluster_rc=0
(cd build-test && ctest --output-on-failure -L cluster) || cluster_rc=$?
stop_cluster
echo "cluster tests took $((SECONDS - cluster_started)) s"
((cluster_rc == 0))

# --- further steps go here, each failing the script on error ---------------

echo "== man page"
# Without -t the tables stay unformatted; man formats them, so check both.
lint=$({ groff -man -ww -z doc/tavrick-unifier.1 && groff -t -man -ww -z doc/tavrick-unifier.1; } 2>&1) ||
  lint="groff failed: $lint"
if [ -n "$lint" ]; then
  echo "$lint"
  exit 1
fi
echo "doc/tavrick-unifier.1 renders without warnings"

echo "== systemd units"
bash scripts/check_units.sh build-test/tavrick-unifier

echo "== demo (sanitizer build)"
bash scripts/demo.sh --no-build --binary build-test/tavrick-unifier | tee build-test/demo.log
grep -q '^demo: linked [1-9][0-9]* rows' build-test/demo.log

echo "== Debian package"
bash scripts/check_package.sh

echo "== valgrind"
bash scripts/valgrind_check.sh

echo "== fuzz (30 s a target)"
bash scripts/fuzz.sh 30
# ---------------------------------------------------------------------------

stop_db_server
echo "== all tests passed"

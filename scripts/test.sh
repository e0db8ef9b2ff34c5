#!/usr/bin/env bash
# Every test, from a clean clone: installs what is missing (as root), builds
# with sanitizers in build-test/, starts a throwaway database server, runs the
# suite against it and stops the server again. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/setup.sh

install_missing_packages

echo "== build"
configure_and_build build-test -DTAVRICK_SANITIZE=ON

echo "== test database server"
trap stop_db_server EXIT
start_db_server

echo "== unit and database tests"
(cd build-test && ctest --output-on-failure -j2)

# --- further steps go here, each failing the script on error ---------------
# (the demo smoke run, the packaging check, the fuzz runs)
# ---------------------------------------------------------------------------

stop_db_server
echo "== all tests passed"

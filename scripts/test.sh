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
server_dir=
stop_db() {
  if [ -n "$server_dir" ]; then
    local d=$server_dir
    server_dir=
    bash tests/db/server.sh stop "$d"
  fi
}
trap 'stop_db' EXIT
env_file=$(bash tests/db/server.sh start)
server_dir=$(dirname "$env_file")
# shellcheck disable=SC1090
. "$env_file"

echo "== unit and database tests"
(cd build-test && ctest --output-on-failure -j2)

# --- further steps go here, each failing the script on error ---------------
# (the demo smoke run, the packaging check, the fuzz runs)
# ---------------------------------------------------------------------------

stop_db
echo "== all tests passed"

#!/usr/bin/env bash
# Installs what is missing (as root), builds the tool in build-demo/ and runs
# it. The throwaway demo database it will run against comes later; for now
# this shows the help text.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/setup.sh

install_missing_packages
configure_and_build build-demo -DTAVRICK_TESTS=OFF
./build-demo/tavrick-unifier -help

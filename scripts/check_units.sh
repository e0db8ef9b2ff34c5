#!/usr/bin/env bash
# Has systemd-analyze verify the example units of contrib/systemd: the
# service with its timer as shipped, and the service with the password
# drop-in. verify wants the ExecStart program to exist, so the units are
# checked as copies that start BINARY instead of /usr/bin/tavrick-unifier;
# the man page is put on MANPATH for their Documentation= line.
#
#   scripts/check_units.sh BINARY
#
# Without systemd-analyze it says so and succeeds. Any message from verify
# counts as a failure, since it only warns about many mistakes.
set -euo pipefail
cd "$(dirname "$0")/.."

binary=$(realpath "${1:?usage: check_units.sh BINARY}")
[ -x "$binary" ] || { echo "check_units.sh: no binary at $1" >&2; exit 1; }
if ! command -v systemd-analyze >/dev/null; then
  echo "check_units.sh: systemd-analyze not installed; units not verified"
  exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/man/man1" "$tmp/shipped" "$tmp/password/tavrick-unifier.service.d"
cp doc/tavrick-unifier.1 "$tmp/man/man1/"
use_binary() { sed "s#/usr/bin/tavrick-unifier#$binary#g" "$1" >"$2"; }
use_binary contrib/systemd/tavrick-unifier.service "$tmp/shipped/tavrick-unifier.service"
use_binary contrib/systemd/tavrick-unifier.timer "$tmp/shipped/tavrick-unifier.timer"
cp "$tmp/shipped/tavrick-unifier.service" "$tmp/password/"
use_binary contrib/systemd/password.conf "$tmp/password/tavrick-unifier.service.d/password.conf"

verify() {  # DIR UNIT...
  local dir=$1 out rc=0
  shift
  out=$(cd "$dir" && MANPATH="$tmp/man" systemd-analyze verify "$@" 2>&1) || rc=$?
  if ((rc != 0)) || [ -n "$out" ]; then
    echo "systemd-analyze verify $* ($(basename "$dir")) failed (status $rc):" >&2
    echo "$out" >&2
    return 1
  fi
  echo "verified ($(basename "$dir")): $*"
}
# Stopped, the tool finishes the rows whose lines it wrote within
# kStopGraceSeconds (src/util/stop_request.h, 5 s); the service must not
# send SIGKILL before that, whatever the system's default.
grace=$(sed -n 's/^inline constexpr unsigned kStopGraceSeconds = \([0-9]*\);/\1/p' src/util/stop_request.h)
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' contrib/systemd/tavrick-unifier.service)
if [ -z "$grace" ] || [ -z "$stop" ] || ((stop < 2 * grace)); then
  echo "check_units.sh: the service needs TimeoutStopSec=Ns of at least twice the tool's grace (${grace:-?} s); has '${stop:-none}'" >&2
  exit 1
fi
echo "TimeoutStopSec=${stop}s leaves the tool its ${grace} s to finish"

verify "$tmp/shipped" tavrick-unifier.service tavrick-unifier.timer
verify "$tmp/password" tavrick-unifier.service

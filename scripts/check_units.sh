#!/usr/bin/env bash
# Checks the systemd units of contrib/systemd as installed: systemd-analyze
# verify on the service with its timer, then what the units promise an
# operator: the settings from the one settings file (every name the service
# uses set there, a timeout in its data source), the password as a
# credential and never on the command line, the journal's rate limit
# lifted, a start timeout, retries after a failure, and a stop timeout
# that leaves the tool its grace.
#
#   scripts/check_units.sh BINARY
#
# verify wants the ExecStart program to exist, so the units are checked as
# copies that start BINARY instead of /usr/bin/tavrick-unifier; the man page
# is put on MANPATH for their Documentation= line. Without systemd-analyze it
# says so and checks the rest. Any message from verify counts as a failure,
# since it only warns about many mistakes.
set -euo pipefail
cd "$(dirname "$0")/.."

binary=$(realpath "${1:?usage: check_units.sh BINARY}")
[ -x "$binary" ] || { echo "check_units.sh: no binary at $1" >&2; exit 1; }
fail() {
  echo "check_units.sh: $*" >&2
  exit 1
}
service=contrib/systemd/tavrick-unifier.service
settings=contrib/tavrick-unifier.conf

setting() { sed -n "s/^$1=//p" "$service"; }  # NAME: its value in the service
expect_setting() {  # NAME PATTERN (an extended regex for the whole value)
  local value
  value=$(setting "$1")
  [[ $value =~ ^$2$ ]] || fail "$service has $1='$value', expected /$2/"
}
expect_setting EnvironmentFile /etc/tavrick-unifier/tavrick-unifier.conf
expect_setting LoadCredential vorn-db-password:/etc/tavrick-unifier/password
# ... under the name the tool reads it by.
header=src/cli/password_source.h
if [ -f "$header" ]; then
  credential=$(sed -n 's/^inline constexpr char kPasswordCredential\[\] = "\(.*\)";$/\1/p' "$header")
  [ "$credential" = vorn-db-password ] || fail "the tool reads the credential '$credential' ($header), the service loads vorn-db-password"
fi
expect_setting LogRateLimitIntervalSec 0
expect_setting TimeoutStartSec '[0-9]+(s|min|h)'
expect_setting Restart on-failure
expect_setting RestartSec '[0-9]+(s|min|h)'
expect_setting User tavrick
# Nothing secret on the command line: only the settings file's names.
exec_start=$(setting ExecStart)
grep -qiE 'password|PW' <<<"$exec_start" && fail "ExecStart names a password: $exec_start"
grep -q 'Install' contrib/systemd/tavrick-unifier.timer || fail "the timer has no [Install] section"
grep -q '^\[Install\]' "$service" && fail "the service has an [Install] section: the timer starts it"

# Every ${NAME} of ExecStart is set in the settings file, read as the shell
# (the cron example) reads it, and the data source bounds a hang.
names=$(grep -o '\${[A-Z_]*}' <<<"$exec_start" | tr -d '${}' | sort -u)
[ -n "$names" ] || fail "ExecStart takes nothing from the settings file"
for name in $names; do
  value=$(env -i sh -c ". ./$settings && printf %s \"\$$name\"")
  [ -n "$value" ] || fail "$settings does not set $name (ExecStart uses it)"
done
url=$(env -i sh -c ". ./$settings && printf %s \"\$TAVRICK_DB_URL\"")
[[ $url == *'?'*timeout=* ]] || fail "the shipped data source sets no timeout=: $url"

# Stopped, the tool finishes the rows whose lines it wrote, or says why it
# could not, within kStopLastSeconds (src/util/stop_request.h, 20 s); the
# service must not send SIGKILL before that, whatever the system's default.
last=$(sed -n 's/^inline constexpr unsigned kStopLastSeconds = \([0-9]*\);/\1/p' src/util/stop_request.h)
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$service")
if [ -z "$last" ] || [ -z "$stop" ] || ((stop <= last)); then
  fail "the service needs TimeoutStopSec=Ns of more than the tool's last bound (${last:-?} s); has '${stop:-none}'"
fi
echo "TimeoutStopSec=${stop}s leaves the tool its ${last} s to finish"

if ! command -v systemd-analyze >/dev/null; then
  echo "check_units.sh: systemd-analyze not installed; units not verified"
  exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/man/man1" "$tmp/units"
cp doc/tavrick-unifier.1 "$tmp/man/man1/"
for unit in tavrick-unifier.service tavrick-unifier.timer; do
  sed "s#/usr/bin/tavrick-unifier#$binary#g" "contrib/systemd/$unit" >"$tmp/units/$unit"
done
rc=0
out=$(cd "$tmp/units" && MANPATH="$tmp/man" systemd-analyze verify tavrick-unifier.service tavrick-unifier.timer 2>&1) || rc=$?
if ((rc != 0)) || [ -n "$out" ]; then
  fail "systemd-analyze verify failed (status $rc): $out"
fi
echo "verified: tavrick-unifier.service tavrick-unifier.timer"

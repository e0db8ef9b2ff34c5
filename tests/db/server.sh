#!/usr/bin/env bash
# A throwaway MariaDB server for the tests: its own data folder, a free
# loopback port, a unix socket, test TLS certificates and one admin account.
#
#   server.sh start [--OPT=VALUE...]
#                            start one; prints the path of its env file. Any
#                            options given are passed on to mariadbd after the
#                            defaults (so they override them), and kept for
#                            restart; e.g. --innodb-buffer-pool-size=1G
#   server.sh env [DIR]      print that env file (export lines, for eval)
#   server.sh stop [DIR]     stop it (by its recorded pid) and remove DIR
#   server.sh restart [DIR]  stop it and start it again: same data and port
#   server.sh kill9 [DIR]    SIGKILL it; DIR stays, for a later restart
#
# DIR is the server's temp folder; it defaults to $TAVRICK_TEST_DB_DIR.
# Progress and errors go to stderr, so stdout of `start` is only the path.
set -euo pipefail

ADMIN_USER=tavrick_admin
MARKER=.tavrick-test-db
READY_SECONDS=60
STOP_SECONDS=30

log() { echo "server.sh: $*" >&2; }
die() {
  log "$*"
  exit 1
}

# --- paths inside a server folder -------------------------------------------

set_paths() {
  dir=$1
  data=$dir/data
  tls=$dir/tls
  sock=$dir/mysql.sock
  pidfile=$dir/mariadbd.pid
  # The pid as launched, apart from the server's own pid file: the server
  # rewrites that one during start-up, and a read at that moment finds it
  # empty.
  launched=$dir/launched.pid
  errlog=$dir/error.log
  envfile=$dir/env
  client_cnf=$dir/client.cnf
  extra_opts=$dir/extra-options
}

# The folder named on the command line or in the environment; it must be one
# this script made, since stop removes it.
existing_dir() {
  local d=${1:-${TAVRICK_TEST_DB_DIR:-}}
  [ -n "$d" ] || die "no server folder given and TAVRICK_TEST_DB_DIR is not set"
  [ -f "$d/$MARKER" ] || die "$d is not a test server folder"
  set_paths "$(cd "$d" && pwd -P)"
}

# --- processes ------------------------------------------------------------

# The recorded pid, when it still names this folder's mariadbd. A pid that
# was reused by another process, or a zombie, counts as gone.
live_pid() {
  local pid state
  [ -f "$launched" ] || return 1
  pid=$(tr -dc 0-9 <"$launched" 2>/dev/null) || return 1
  [ -n "$pid" ] || return 1
  [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' '\n' <"/proc/$pid/cmdline" | grep -qxF -- "--datadir=$data" || return 1
  state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$pid/status" 2>/dev/null || true)
  [ "$state" != Z ] || return 1
  echo "$pid"
}

# The start time of process PID (field 22 of its stat), to tell it from a
# later process given the same pid.
start_time() { sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f20; }

# wait_gone SECONDS PID START: true once that process has ended. An exiting
# process loses its command line before it closes its files, so live_pid
# can say gone while the server's port still takes connections; only a
# zombie or a missing process has closed them.
wait_gone() {
  local tenths=$(($1 * 10)) pid=$2 start=$3 state
  while ((tenths-- > 0)); do
    [ "$(start_time "$pid")" = "$start" ] || return 0
    state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$pid/status" 2>/dev/null || true)
    case $state in Z | X | "") return 0 ;; esac
    sleep 0.1
  done
  return 1
}

stop_server() {
  local pid start
  pid=$(live_pid) || return 0
  start=$(start_time "$pid")
  kill -TERM "$pid" 2>/dev/null || true
  wait_gone "$STOP_SECONDS" "$pid" "$start" && return 0
  log "mariadbd $pid did not stop within ${STOP_SECONDS}s; killing it"
  kill -KILL "$pid" 2>/dev/null || true
  wait_gone 10 "$pid" "$start" || die "mariadbd $pid does not go away"
}

# --- start-up -------------------------------------------------------------

# A port in the private range (49152-65535) that the kernel lets us bind on
# 127.0.0.1, preferring ports above the kernel's range for outgoing
# connections, which could otherwise take it before the server binds.
free_port() {
  python3 - <<'PY'
import random, socket
lo, hi = 49152, 65535
try:
    eph_hi = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[1])
    if eph_hi + 1 <= hi - 500:
        lo = max(lo, eph_hi + 1)
except (OSError, ValueError, IndexError):
    pass
for _ in range(200):
    port = random.randint(lo, hi)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
else:
    raise SystemExit("no free port found")
PY
}

make_certificates() {
  mkdir -p "$tls"
  local ext=$tls/server.ext
  printf '%s\n' 'basicConstraints=CA:FALSE' 'keyUsage=digitalSignature,keyEncipherment' \
    'extendedKeyUsage=serverAuth' 'subjectAltName=IP:127.0.0.1,DNS:localhost' >"$ext"
  {
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Tavrick Test CA" \
      -keyout "$tls/ca.key" -out "$tls/ca.pem"
    # An unrelated CA: connections verified against it must fail.
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Tavrick Other CA" \
      -keyout "$tls/other-ca.key" -out "$tls/other-ca.pem"
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
      -keyout "$tls/server.key" -out "$tls/server.csr"
    openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
      -CAcreateserial -days 3650 -extfile "$ext" -out "$tls/server.pem"
  } >"$dir/openssl.log" 2>&1 || {
    cat "$dir/openssl.log" >&2
    die "making the test certificates failed"
  }
}

# Options shared by the data-folder set-up and the server: small InnoDB files
# keep both quick, and a temporary folder of their own keeps servers set up
# side by side from meeting in /tmp.
common_options() {
  printf '%s\n' --no-defaults "--datadir=$data" "--tmpdir=$dir/tmp" --innodb-log-file-size=16M \
    --innodb-buffer-pool-size=64M --character-set-server=utf8mb4 \
    --collation-server=utf8mb4_general_ci
  [ "$(id -u)" -ne 0 ] || echo --user=root
}

init_data() {
  local opts
  mapfile -t opts < <(common_options)
  mkdir -p "$dir/tmp"
  # --no-defaults must come first.
  mariadb-install-db "${opts[@]}" --auth-root-authentication-method=normal \
    --skip-test-db --skip-name-resolve >"$dir/install.log" 2>&1 || {
    cat "$dir/install.log" >&2
    die "mariadb-install-db failed"
  }
}

# Starts mariadbd in the background and records its pid at once, so that a
# server that hangs during start-up can still be stopped.
launch() {
  local port=$1 opts extra=()
  mapfile -t opts < <(common_options)
  [ ! -f "$extra_opts" ] || mapfile -t extra <"$extra_opts"
  : >"$errlog"
  mariadbd "${opts[@]}" "--socket=$sock" "--port=$port" --bind-address=127.0.0.1 \
    --skip-name-resolve "--pid-file=$pidfile" "--log-error=$errlog" \
    "--ssl-ca=$tls/ca.pem" "--ssl-cert=$tls/server.pem" "--ssl-key=$tls/server.key" \
    ${extra[@]+"${extra[@]}"} </dev/null >/dev/null 2>&1 &
  echo $! >"$launched"
  echo $! >"$pidfile"
}

client() { mariadb "--defaults-file=$client_cnf" --connect-timeout=5 "$@"; }

# wait_ready: 0 once the server answers, 1 when it died, 2 on timeout.
wait_ready() {
  local tenths=$((READY_SECONDS * 10))
  while ((tenths-- > 0)); do
    live_pid >/dev/null || return 1
    client -e 'SELECT 1' >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 2
}

write_client_cnf() {  # USER [PASSWORD]
  printf '[client]\nuser=%s\npassword=%s\nsocket=%s\n' "$1" "${2:-}" "$sock" >"$client_cnf"
  chmod 600 "$client_cnf"
}

# The admin account, for every host form a test may connect from; then every
# other account goes, so that a login with an empty or unknown user (the
# client library turns an empty user into the OS account name) is refused.
create_accounts() {
  local password=$1 host others
  for host in % 127.0.0.1 localhost; do
    client -e "CREATE USER '$ADMIN_USER'@'$host' IDENTIFIED BY '$password';
      GRANT ALL PRIVILEGES ON *.* TO '$ADMIN_USER'@'$host' WITH GRANT OPTION;" ||
      die "creating $ADMIN_USER@$host failed"
  done
  write_client_cnf "$ADMIN_USER" "$password"
  others=$(client -N -e "SELECT GROUP_CONCAT(QUOTE(user), '@', QUOTE(host))
    FROM mysql.user WHERE user NOT IN ('$ADMIN_USER', 'mariadb.sys')")
  if [ -n "$others" ] && [ "$others" != NULL ]; then
    client -e "DROP USER $others;" || die "dropping the default accounts failed"
  fi
}

check_tls() {
  local port=$1 cipher
  cipher=$(client --protocol=TCP -h 127.0.0.1 -P "$port" --ssl-ca="$tls/ca.pem" \
    --ssl-verify-server-cert -N -e "SHOW SESSION STATUS LIKE 'Ssl_cipher'" | cut -f2) || true
  [ -n "$cipher" ] || die "the server does not accept verified TLS on 127.0.0.1:$port"
}

write_env() {
  local port=$1 password=$2
  {
    printf 'export TAVRICK_TEST_DB_PORT=%q\n' "$port"
    printf 'export TAVRICK_TEST_DB_SOCKET=%q\n' "$sock"
    printf 'export TAVRICK_TEST_DB_ADMIN_USER=%q\n' "$ADMIN_USER"
    printf 'export TAVRICK_TEST_DB_ADMIN_PASSWORD=%q\n' "$password"
    printf 'export TAVRICK_TEST_DB_CA=%q\n' "$tls/ca.pem"
    printf 'export TAVRICK_TEST_DB_OTHER_CA=%q\n' "$tls/other-ca.pem"
    printf 'export TAVRICK_TEST_DB_PIDFILE=%q\n' "$pidfile"
    printf 'export TAVRICK_TEST_DB_DIR=%q\n' "$dir"
  } >"$envfile"
  chmod 600 "$envfile"
}

# Why a start failed, then the error log. The EXIT trap set by cmd_start
# removes the half-made server.
fail_start() {
  log "$1; error log $errlog:"
  tail -n 40 "$errlog" >&2 || true
  exit 1
}

abandon_start() {
  stop_server || true
  rm -rf "$dir"
}

cmd_start() {
  local tmp opt
  # Only long options: anything else is more likely a mistake than a setting.
  for opt in "$@"; do
    [[ $opt == --?* ]] || die "not a server option: $opt"
  done
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/tavrick-db.XXXXXX")
  set_paths "$(cd "$tmp" && pwd -P)"
  trap abandon_start EXIT
  touch "$dir/$MARKER"
  (($# == 0)) || printf '%s\n' "$@" >"$extra_opts"
  make_certificates
  init_data
  write_client_cnf root

  # Another process may take the chosen port before the server binds it.
  local port attempt rc
  for attempt in 1 2 3 4 5; do
    port=$(free_port) || fail_start "no free port"
    launch "$port"
    rc=0
    wait_ready || rc=$?
    ((rc == 0)) && break
    ((rc == 2)) && fail_start "no answer within ${READY_SECONDS}s"
    grep -q 'Address already in use' "$errlog" || fail_start "mariadbd exited during start-up"
    log "port $port was taken; trying another"
  done
  ((rc == 0)) || fail_start "no usable port after $attempt attempts"
  echo "$port" >"$dir/port"

  local password
  password=$(openssl rand -hex 16)
  create_accounts "$password"
  check_tls "$port"
  write_env "$port" "$password"
  trap - EXIT
  log "mariadbd $(live_pid) on 127.0.0.1:$port and $sock"
  echo "$envfile"
}

cmd_restart() {
  existing_dir "${1:-}"
  stop_server
  local port rc=0
  port=$(cat "$dir/port")
  launch "$port"
  wait_ready || rc=$?
  ((rc == 0)) && return 0
  log "restart failed; error log $errlog:"
  tail -n 40 "$errlog" >&2 || true
  stop_server || true
  exit 1
}

cmd_kill9() {
  existing_dir "${1:-}"
  local pid start
  pid=$(live_pid) || die "no running server in $dir"
  start=$(start_time "$pid")
  kill -KILL "$pid"
  wait_gone 10 "$pid" "$start" || die "mariadbd $pid does not go away"
}

cmd_stop() {
  existing_dir "${1:-}"
  stop_server
  rm -rf "$dir"
}

case "${1:-}" in
start)
  shift
  cmd_start "$@"
  ;;
env)
  existing_dir "${2:-}"
  cat "$envfile"
  ;;
stop) cmd_stop "${2:-}" ;;
restart) cmd_restart "${2:-}" ;;
kill9) cmd_kill9 "${2:-}" ;;
*) die "usage: server.sh start [--OPT=VALUE...] | env [DIR] | stop [DIR] | restart [DIR] | kill9 [DIR]" ;;
esac

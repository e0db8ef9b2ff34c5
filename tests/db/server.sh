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
#   server.sh restart [DIR] [SECONDS]
#                            stop it and start it again: same data and port;
#                            down SECONDS more between the two (default 0)
#   server.sh kill9 [DIR]    SIGKILL it; DIR stays, for a later restart
#
# DIR is the server's temp folder; it defaults to $TAVRICK_TEST_DB_DIR.
# Progress and errors go to stderr, so stdout of `start` is only the path.
set -euo pipefail

ADMIN_USER=tavrick_admin
MARKER=.tavrick-test-db
READY_SECONDS=60
STOP_SECONDS=30

SCRIPT=server.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# --- paths inside a server folder -------------------------------------------

set_paths() {
  server_paths "$1"
  tls=$dir/tls
  extra_opts=$dir/extra-options
}

# The folder named on the command line or in the environment.
existing_dir() {
  local d
  d=$(checked_folder "${1:-${TAVRICK_TEST_DB_DIR:-}}" TAVRICK_TEST_DB_DIR) || exit 1
  set_paths "$d"
}

# --- start-up -------------------------------------------------------------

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
    port=$(free_ports 1) || fail_start "no free port"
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
  sleep "${2:-0}"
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
  kill9_server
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
restart) cmd_restart "${2:-}" "${3:-0}" ;;
kill9) cmd_kill9 "${2:-}" ;;
*) die "usage: server.sh start [--OPT=VALUE...] | env [DIR] | stop [DIR] | restart [DIR] [SECONDS] | kill9 [DIR]" ;;
esac

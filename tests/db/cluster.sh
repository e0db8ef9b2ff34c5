#!/usr/bin/env bash
# A throwaway three-node MariaDB Galera cluster for the tests, on 127.0.0.1
# only: each node with its own data folder, unix socket and private ports
# (SQL, group communication, incremental and full state transfer), the
# test TLS certificates and the admin account of tests/db/server.sh.
#
#   cluster.sh start [--OPT=VALUE...]
#                              start one (node 1 founds it, 2 and 3 join by
#                              rsync state transfer; some 20 s); prints the
#                              path of its env file. Options go to every
#                              node after the defaults, and are kept for
#                              restart
#   cluster.sh env [DIR]       print that env file (export lines, for eval)
#   cluster.sh stop [DIR]      stop every node (by its recorded pid), remove DIR
#   cluster.sh kill9 N [DIR]   SIGKILL node N; its folder stays for restart
#   cluster.sh restart N [DIR] stop node N if it runs, start it again joining
#                              the others (same data and ports), wait until
#                              it is synced
#
# The cluster's env file sets TAVRICK_TEST_CLUSTER_DIR and
# TAVRICK_TEST_CLUSTER_NODE1..3, each the path of a node's env file, which
# holds the TAVRICK_TEST_DB_* settings server.sh writes for one server.
# DIR defaults to $TAVRICK_TEST_CLUSTER_DIR. Run as root, the nodes run as
# the mysql user: as root, a joiner's rsync daemon drops to nobody and the
# transfer fails ("cannot stat destination"). Progress and errors go to
# stderr, so stdout of `start` is only the path.
set -euo pipefail

ADMIN_USER=tavrick_admin
MARKER=.tavrick-test-cluster
NODES=(1 2 3)
# A joiner answers only once its state transfer is done.
READY_SECONDS=120
SYNC_SECONDS=120
STOP_SECONDS=30
PROVIDER=/usr/lib/galera/libgalera_smm.so

SCRIPT=cluster.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# --- paths ----------------------------------------------------------------

# set_cluster DIR: the cluster's own files.
set_cluster() {
  cluster=$1
  ports_file=$cluster/ports  # a line per node: SQL, group, IST, SST port
  extra_opts=$cluster/extra-options
  cluster_env=$cluster/env
  tls=$cluster/tls
}

# set_paths N: node N's files, in the globals tests/db/lib.sh works on.
set_paths() {
  node=$1
  server_paths "$cluster/node$node"
}

# The folder named on the command line or in the environment.
existing_cluster() {
  local d
  d=$(checked_folder "${1:-${TAVRICK_TEST_CLUSTER_DIR:-}}" TAVRICK_TEST_CLUSTER_DIR) || exit 1
  set_cluster "$d"
}

node_number() {
  [[ ${1:-} =~ ^[123]$ ]] || die "not a node number (1-3): ${1:-}"
}

# port N KIND: node N's port of KIND (sql, gcomm, ist, sst).
port() {
  local -A column=([sql]=1 [gcomm]=2 [ist]=3 [sst]=4)
  sed -n "$1p" "$ports_file" | cut -d' ' -f"${column[$2]}"
}

# --- the nodes ------------------------------------------------------------

as_root() { [ "$(id -u)" -eq 0 ]; }

# Gives the files to the mysql user, as whom the servers run when we are
# root.
own_for_server() { ! as_root || chown -R mysql:mysql "$@"; }

# Options of the data-folder set-up and the server.
base_options() {
  printf '%s\n' --no-defaults "--datadir=$data" "--tmpdir=$dir/tmp" --innodb-log-file-size=16M \
    --innodb-buffer-pool-size=128M --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci
  if as_root; then echo --user=mysql; fi
}

# The server's: a Galera node whose every listener is on 127.0.0.1 and a
# port of its own.
options() {
  local n addresses=()
  for n in "${NODES[@]}"; do addresses+=("127.0.0.1:$(port "$n" gcomm)"); done
  base_options
  printf '%s\n' --binlog-format=ROW --innodb-autoinc-lock-mode=2 \
    --default-storage-engine=InnoDB --wsrep-on=ON "--wsrep-provider=$PROVIDER" \
    "--wsrep-cluster-name=$(cat "$cluster/name")" "--wsrep-node-name=node$node" \
    --wsrep-node-address=127.0.0.1 "--wsrep-node-incoming-address=127.0.0.1:$(port "$node" sql)" \
    "--wsrep-cluster-address=gcomm://$(IFS=,; echo "${addresses[*]}")" \
    "--wsrep-provider-options=gmcast.listen_addr=tcp://127.0.0.1:$(port "$node" gcomm);base_host=127.0.0.1;base_port=$(port "$node" gcomm);ist.recv_addr=127.0.0.1:$(port "$node" ist);gcache.size=64M" \
    --wsrep-sst-method=rsync "--wsrep-sst-receive-address=127.0.0.1:$(port "$node" sst)"
}

# launch [--wsrep-new-cluster]: starts node $node in the background and
# records its pid at once, so that a node that hangs during start-up can
# still be stopped.
launch() {
  local opts extra=()
  mapfile -t opts < <(options)
  [ ! -f "$extra_opts" ] || mapfile -t extra <"$extra_opts"
  : >"$errlog"
  own_for_server "$errlog"
  mariadbd "${opts[@]}" "$@" "--socket=$sock" "--port=$(port "$node" sql)" --bind-address=127.0.0.1 \
    --skip-name-resolve "--pid-file=$pidfile" "--log-error=$errlog" \
    "--ssl-ca=$tls/ca.pem" "--ssl-cert=$tls/server.pem" "--ssl-key=$tls/server.key" \
    ${extra[@]+"${extra[@]}"} </dev/null >/dev/null 2>&1 &
  echo $! >"$launched"
}

status_of() {  # VARIABLE: node $node's global status value
  client -N -e "SHOW GLOBAL STATUS LIKE '$1'" 2>/dev/null | cut -f2
}

# wait_synced [SIZE]: the node is synced, in a primary component of SIZE
# nodes when given.
wait_synced() {
  local tenths=$((SYNC_SECONDS * 10))
  while ((tenths-- > 0)); do
    launched_alive || return 1
    if [ "$(status_of wsrep_local_state_comment)" = Synced ] &&
      [ "$(status_of wsrep_cluster_status)" = Primary ] &&
      { [ -z "${1:-}" ] || [ "$(status_of wsrep_cluster_size)" = "$1" ]; }; then
      return 0
    fi
    sleep 0.1
  done
  return 2
}

fail_node() {
  log "node $node: $1; error log $errlog:"
  tail -n 40 "$errlog" >&2 || true
  exit 1
}

# start_node [--wsrep-new-cluster]: launch node $node and wait until it
# answers and is synced.
start_node() {
  local rc=0
  launch "$@"
  wait_ready || rc=$?
  ((rc == 0)) || fail_node "$([ $rc = 1 ] && echo "mariadbd exited during start-up" || echo "no answer within ${READY_SECONDS}s")"
  wait_synced || fail_node "not synced within ${SYNC_SECONDS}s"
}

stop_all() {
  local n
  for ((n = ${#NODES[@]}; n >= 1; n--)); do
    set_paths "$n"
    stop_server || true
  done
}

abandon_start() {
  stop_all
  rm -rf "$cluster"
}

write_cluster_env() {
  local n
  {
    printf 'export TAVRICK_TEST_CLUSTER_DIR=%q\n' "$cluster"
    for n in "${NODES[@]}"; do printf 'export TAVRICK_TEST_CLUSTER_NODE%s=%q\n' "$n" "$cluster/node$n/env"; done
  } >"$cluster_env"
  chmod 600 "$cluster_env"
}

cmd_start() {
  local tmp opt n password
  for opt in "$@"; do
    [[ $opt == --?* ]] || die "not a server option: $opt"
  done
  [ -f "$PROVIDER" ] || die "no Galera provider at $PROVIDER (install galera-4)"
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/tavrick-cluster.XXXXXX")
  set_cluster "$(cd "$tmp" && pwd -P)"
  trap abandon_start EXIT
  # The servers (mysql, when we are root) must reach their folders.
  chmod 755 "$cluster"
  if as_root && ! runuser -u mysql -- test -x "$cluster"; then
    die "the mysql user cannot reach $cluster: set TMPDIR to a folder it can reach, e.g. /tmp"
  fi
  touch "$cluster/$MARKER"
  # Galera takes names of up to 32 bytes.
  echo "tavrick-${cluster##*.}" >"$cluster/name"
  (($# == 0)) || printf '%s\n' "$@" >"$extra_opts"
  # Ports taken meanwhile by another process show as a failed start.
  free_ports $((4 * ${#NODES[@]})) | paste -d' ' - - - - >"$ports_file" || die "no free ports"
  for n in "${NODES[@]}"; do
    set_paths "$n"
    mkdir -p "$dir/tmp" "$data"
  done
  set_paths 1
  make_certificates
  own_for_server "$tls" "$cluster"/node*

  # Node 1 is set up, founds the cluster and gets the accounts; the others
  # start empty and receive all of it by state transfer.
  local opts
  mapfile -t opts < <(base_options)
  mariadb-install-db "${opts[@]}" --auth-root-authentication-method=normal \
    --skip-test-db --skip-name-resolve >"$dir/install.log" 2>&1 || {
    cat "$dir/install.log" >&2
    die "mariadb-install-db failed"
  }
  write_client_cnf root
  start_node --wsrep-new-cluster
  password=$(openssl rand -hex 16)
  create_accounts "$password"
  check_tls "$(port 1 sql)"
  write_env "$(port 1 sql)" "$password"
  for n in "${NODES[@]:1}"; do
    set_paths "$n"
    write_client_cnf "$ADMIN_USER" "$password"
    start_node
    check_tls "$(port "$n" sql)"
    write_env "$(port "$n" sql)" "$password"
  done
  wait_synced "${#NODES[@]}" || fail_node "the cluster never had ${#NODES[@]} nodes"
  write_cluster_env
  trap - EXIT
  for n in "${NODES[@]}"; do
    set_paths "$n"
    log "node $n: mariadbd $(live_pid) on 127.0.0.1:$(port "$n" sql) and $sock"
  done
  echo "$cluster_env"
}

cmd_restart() {
  node_number "${1:-}"
  existing_cluster "${2:-}"
  set_paths "$1"
  stop_server
  start_node
}

cmd_kill9() {
  node_number "${1:-}"
  existing_cluster "${2:-}"
  set_paths "$1"
  kill9_server
}

cmd_stop() {
  existing_cluster "${1:-}"
  stop_all
  rm -rf "$cluster"
}

case "${1:-}" in
start)
  shift
  cmd_start "$@"
  ;;
env)
  existing_cluster "${2:-}"
  cat "$cluster_env"
  ;;
stop) cmd_stop "${2:-}" ;;
restart) cmd_restart "${2:-}" "${3:-}" ;;
kill9) cmd_kill9 "${2:-}" "${3:-}" ;;
*) die "usage: cluster.sh start [--OPT=VALUE...] | env [DIR] | stop [DIR] | kill9 N [DIR] | restart N [DIR]" ;;
esac

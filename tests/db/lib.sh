# Shared by tests/db/server.sh and tests/db/cluster.sh: one MariaDB server
# process and its folder. Source it after setting SCRIPT (the name in
# messages), MARKER, ADMIN_USER, READY_SECONDS and STOP_SECONDS; it defines
# functions only. They work on the server whose folder server_paths named
# last, and on the certificates in $tls.

log() { echo "$SCRIPT: $*" >&2; }
die() {
  log "$*"
  exit 1
}

# checked_folder DIR VARIABLE: DIR made absolute, when it is a folder this
# script made (stop removes it); DIR is empty when neither it nor VARIABLE
# was given.
checked_folder() {
  [ -n "$1" ] || die "no folder given and $2 is not set"
  [ -f "$1/$MARKER" ] || die "$1 is not a folder of $SCRIPT"
  (cd "$1" && pwd -P)
}

# server_paths DIR: the files of the server in folder DIR.
server_paths() {
  dir=$1
  data=$dir/data
  sock=$dir/mysql.sock
  pidfile=$dir/mariadbd.pid
  # The pid as launched, apart from the server's own pid file: the server
  # rewrites that one during start-up, and a read at that moment finds it
  # empty.
  launched=$dir/launched.pid
  errlog=$dir/error.log
  envfile=$dir/env
  client_cnf=$dir/client.cnf
}

# --- processes ------------------------------------------------------------

# The recorded pid, when it still names this folder's mariadbd. A pid that
# was reused by another process, or a zombie, counts as gone.
live_pid() {
  local pid state args
  [ -f "$launched" ] || return 1
  pid=$(tr -dc 0-9 <"$launched" 2>/dev/null) || return 1
  [ -n "$pid" ] || return 1
  # Read whole before it is searched: grep -q ends at the first match, and
  # under pipefail the writer's SIGPIPE would fail the test.
  args=$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null) || return 1
  grep -qxF -- "--datadir=$data" <<<"$args" || return 1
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

kill9_server() {
  local pid start
  pid=$(live_pid) || die "no running server in $dir"
  start=$(start_time "$pid")
  kill -KILL "$pid"
  wait_gone 10 "$pid" "$start" || die "mariadbd $pid does not go away"
}

# --- start-up -------------------------------------------------------------

# free_ports N: N distinct ports in the private range (49152-65535) that the
# kernel lets us bind on 127.0.0.1, one a line, preferring ports above the
# kernel's range for outgoing connections, which could otherwise take one
# before the server binds it.
free_ports() {
  python3 - "$1" <<'PY'
import random, socket, sys
want = int(sys.argv[1])
found = []
lo, hi = 49152, 65535
try:
    eph_hi = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[1])
    if eph_hi + 1 <= hi - 500:
        lo = max(lo, eph_hi + 1)
except (OSError, ValueError, IndexError):
    pass
for _ in range(200 * want):
    if len(found) == want:
        break
    port = random.randint(lo, hi)
    if port in found:
        continue
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    found.append(port)
if len(found) < want:
    raise SystemExit("no free port found")
print("\n".join(map(str, found)))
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

client() { mariadb "--defaults-file=$client_cnf" --connect-timeout=5 "$@"; }

# True while the launched process lives, as this folder's mariadbd or still
# as the shell forked to start it. Its command line is read once: it changes
# when the shell becomes mariadbd.
launched_alive() {
  local pid args
  pid=$(tr -dc 0-9 <"$launched" 2>/dev/null) || return 1
  [ -n "$pid" ] || return 1
  # Gone or a zombie: dead. The command line alone cannot tell, as it also
  # reads empty for a moment while the process execs.
  local state
  state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$pid/status" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] || return 1
  args=$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null) || return 1
  [[ ${args%%$'\n'*} == *mariadbd* ]] || return 0
  grep -qxF -- "--datadir=$data" <<<"$args"
}

# wait_ready: 0 once the server answers, 1 when it died, 2 on timeout.
wait_ready() {
  local tenths=$((READY_SECONDS * 10))
  while ((tenths-- > 0)); do
    launched_alive || return 1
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

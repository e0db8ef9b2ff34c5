# Shared by the top-level scripts: install what is missing, build, start and
# stop a throwaway database server. Source it; it defines functions only.

# groff-base lints the man page; dpkg-dev has dpkg-shlibdeps and
# dpkg-buildflags for the package, lintian checks it;
# clang and its runtime build the fuzz targets; valgrind checks one pass;
# galera-4, rsync and lsof run the test cluster (its state transfer needs
# the last two).
TAVRICK_PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libmariadb-dev
                  mariadb-server mariadb-client openssl python3 tzdata unicode-data
                  groff-base dpkg-dev lintian clang libclang-rt-14-dev valgrind
                  galera-4 rsync lsof)

# Installs the packages that dpkg does not list as installed. apt runs only
# when something is missing, so a prepared machine needs no network.
install_missing_packages() {
  local missing=() p
  for p in "${TAVRICK_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q ' installed$' || missing+=("$p")
  done
  ((${#missing[@]} == 0)) && return 0
  echo "== installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (${missing[*]}): run this script as root" >&2
    return 1
  fi
  # Keep the packages' own init scripts from starting a system-wide database
  # server: the tests start their own and nothing should be left running.
  local policy=/usr/sbin/policy-rc.d added_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && added_policy=1
  fi
  local rc=0
  DEBIAN_FRONTEND=noninteractive apt-get update </dev/null &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" </dev/null || rc=$?
  ((added_policy)) && rm -f "$policy"
  return "$rc"
}

# configure_and_build DIR [cmake args...]: a fresh build folder, built with
# at most two jobs (the machines this runs on are small).
configure_and_build() {
  local dir=$1
  shift
  rm -rf "$dir"
  cmake -S . -B "$dir" -G Ninja "$@" && ninja -C "$dir" -j2
}

# A throwaway database server for this script (tests/db/server.sh):
# start_db_server [mariadbd options...] starts one and loads its
# TAVRICK_TEST_DB_* settings; stop_db_server stops it (safe to call twice, so
# it can serve as the EXIT trap). start_cluster and stop_cluster do the same
# for the three-node test cluster (tests/db/cluster.sh, TAVRICK_TEST_CLUSTER_*
# settings).
db_server_dir= cluster_dir=
start_db_server() { start_throwaway db_server_dir server.sh "$@"; }
stop_db_server() { stop_throwaway db_server_dir server.sh; }
# Three servers starting at once on a busy machine: one more try when a
# start fails (each try in a folder of its own, removed when it fails).
start_cluster() { start_throwaway cluster_dir cluster.sh "$@" || start_throwaway cluster_dir cluster.sh "$@"; }
stop_cluster() { stop_throwaway cluster_dir cluster.sh; }

# start_throwaway VAR SCRIPT [options...]: SCRIPT start, its folder kept in
# VAR, its env file loaded.
start_throwaway() {
  local var=$1 script=$2 env_file
  shift 2
  env_file=$(bash "tests/db/$script" start "$@") || return 1
  printf -v "$var" %s "$(dirname "$env_file")"
  # shellcheck disable=SC1090
  . "$env_file"
}

# stop_throwaway VAR SCRIPT: SCRIPT stop on the folder in VAR, once.
stop_throwaway() {
  local var=$1 d=${!1}
  [ -n "$d" ] || return 0
  printf -v "$var" %s ""
  bash "tests/db/$2" stop "$d"
}

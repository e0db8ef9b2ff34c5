# Shared by the top-level scripts: install what is missing, build, start and
# stop a throwaway database server. Source it; it defines functions only.

# groff-base lints the man page; dpkg-dev has dpkg-shlibdeps for the package;
# clang and its runtime build the fuzz targets; valgrind checks one pass.
TAVRICK_PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libmariadb-dev
                  mariadb-server mariadb-client openssl python3 tzdata unicode-data
                  groff-base dpkg-dev clang libclang-rt-14-dev valgrind)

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
# it can serve as the EXIT trap).
db_server_dir=
stop_db_server() {
  if [ -n "$db_server_dir" ]; then
    local d=$db_server_dir
    db_server_dir=
    bash tests/db/server.sh stop "$d"
  fi
}
start_db_server() {
  local env_file
  env_file=$(bash tests/db/server.sh start "$@")
  db_server_dir=$(dirname "$env_file")
  # shellcheck disable=SC1090
  . "$env_file"
}

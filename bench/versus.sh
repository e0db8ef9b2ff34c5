#!/usr/bin/env bash
# The tool against an earlier release of itself, side by side in one run on
# the same data: each repeat runs the earlier build's first pass, this
# build's and the set-based UPDATE (the order of the two builds
# alternating), then both builds' steady passes, over TCP, straight to the
# server or through the delay proxy. Prints the medians and the paired
# ratios, and checks that both builds write the same lines, byte for byte,
# and leave the same table.
#
#   bash bench/versus.sh REV [N]      REV: the earlier release (a git
#                                     revision); N log rows (default 100000)
#
# Environment: BENCH_REPEAT (default 3), BENCH_DELAYS (one-way ms, default
# "0"), BENCH_URL_PARAMS (data-source parameters for both builds, such as
# "interpolateParams=true"). Work files go to build-bench/versus/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/setup.sh

REV=${1:?usage: bench/versus.sh REV [N]}
N=${2:-100000}
[[ $N =~ ^[1-9][0-9]*$ ]] || { echo "not a row count: $N" >&2; exit 2; }
REPEAT=${BENCH_REPEAT:-3}
read -r -a DELAYS <<<"${BENCH_DELAYS:-0}"

. bench/lib.sh
bench_build time
WORK=$PWD/build-bench/versus
rm -rf "$WORK"
mkdir -p "$WORK/src"
echo "== build $REV (Release) in $WORK/build"
git archive "$REV" | tar -x -C "$WORK/src"
cmake -S "$WORK/src" -B "$WORK/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRICK_TESTS=OFF >/dev/null
ninja -C "$WORK/build" -j2 tavrick-unifier >/dev/null
declare -A BUILD=([earlier]="$WORK/build/tavrick-unifier" [this]="$PWD/build-bench/tavrick-unifier")

trap 'proxy_stop; stop_db_server' EXIT
bench_start_server "$WORK"
generate_data "$N" "$(keyholders_for "$N")"
echo "== $N rows, $WINDOW_ROWS in the window"

# run WHO PASS: one pass of a build, or the set-based UPDATE; appends
# "delay who pass wall_s server_cpu_s" to $WORK/times.
run() {
  local who=$1 pass=$2 before start wall
  settle
  before=$(server_cpu)
  start=$(date +%s.%N)
  if [ "$who" = set ]; then
    sql_db -e "$SET_BASED_UPDATE"
  else
    TOOL=${BUILD[$who]}
    client_cmd tool tcp "${BENCH_URL_PARAMS:-}"
    TZ=UTC "${CMD[@]}" >"$WORK/$who.$pass.out" 2>"$WORK/$who.$pass.err"
  fi
  wall=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')
  echo "$DELAY $who $pass $wall $(server_cpu_since "$before")" >>"$WORK/times"
  printf '   %-8s %-7s %7s s\n' "$who" "$pass" "$wall"
}

# Every pass of a kind, by either build, writes the same lines and leaves
# the same table as the first one did.
declare -A REF=()
same() {  # WHO PASS
  local sum
  if [ -s "$WORK/$1.$2.err" ]; then
    echo "stderr of $1 $2:" >&2
    cat "$WORK/$1.$2.err" >&2
    exit 1
  fi
  sum="$(md5sum <"$WORK/$1.$2.out" | cut -c1-32) $(table_checksum)"
  if [ -z "${REF[$2]:-}" ]; then
    REF[$2]=$sum
  elif [ "$sum" != "${REF[$2]}" ]; then
    echo "$1 $2 pass differs from the first: $sum against ${REF[$2]}" >&2
    exit 1
  fi
}

: >"$WORK/times"
for DELAY in "${DELAYS[@]}"; do
  if awk -v d="$DELAY" 'BEGIN { exit !(d > 0) }'; then
    proxy_start "$(awk -v d="$DELAY" 'BEGIN { printf "%d", d * 1000 }')" "$WORK"
  fi
  for ((rep = 1; rep <= REPEAT; rep++)); do
    echo "== delay $DELAY ms, run $rep of $REPEAT (load: $(cut -d' ' -f1-3 /proc/loadavg))"
    order=(earlier this)
    ((rep % 2)) || order=(this earlier)
    for who in "${order[@]}"; do
      reset_links
      run "$who" first
      same "$who" first
    done
    reset_links
    run set first
    for who in "${order[@]}"; do
      run "$who" steady
      same "$who" steady
    done
  done
  proxy_stop
done

python3 - "$WORK/times" <<'EOF'
import statistics, sys
from collections import defaultdict
t = defaultdict(list)
for line in open(sys.argv[1]):
    d, who, p, wall, cpu = line.split()
    t[(d, who, p)].append((float(wall), float(cpu)))
def med(k, i=0):
    return statistics.median(v[i] for v in t[k]) if t[k] else float("nan")
def paired(a, b, i=0):
    return statistics.median(x[i] / y[i] for x, y in zip(t[a], t[b]))
print("| delay ms | pass | earlier s | this s | set-based s | this/earlier (paired) | this/set (paired) | server CPU this/set |")
print("|---|---|---|---|---|---|---|---|")
for d in dict.fromkeys(k[0] for k in t):
    for p in ("first", "steady"):
        e, s = (d, "earlier", p), (d, "this", p)
        line = f"| {d} | {p} | {med(e):.3f} | {med(s):.3f} | "
        if p == "first":
            st = (d, "set", "first")
            line += f"{med(st):.3f} | {paired(s, e):.2f} | {paired(s, st):.2f} | {paired(s, st, 1):.2f} |"
        else:
            line += f"- | {paired(s, e):.2f} | - | - |"
        print(line)
loop = {k[1:]: med(k) for k in t if k[0] == "0"}
for d in dict.fromkeys(k[0] for k in t):
    if d != "0" and ("this", "first") in loop:
        print(f"delay {d} ms: first pass against the same build's loopback time: "
              f"earlier {med((d, 'earlier', 'first')) / loop[('earlier', 'first')]:.2f}, "
              f"this {med((d, 'this', 'first')) / loop[('this', 'first')]:.2f}")
EOF
echo "== both builds wrote the same lines and left the same tables in every pass"

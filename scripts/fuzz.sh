#!/usr/bin/env bash
# To fuzz longer than the default 30 s per target: bash scripts/fuzz.sh 600
#
# Builds every libFuzzer target (src/**/*_fuzz.cc) with clang++ in build-fuzz/
# and runs each for the given number of seconds, starting from a copy of its
# seed corpus in fuzz/corpus/<target>/ (the repository's corpus stays as it
# is). Exits non-zero if any target reports a crash, a leak, a time-out or a
# sanitizer error; the input that caused it is left in
# build-fuzz/runs/<target>/ and its log is printed.
# Needs: clang, libclang-rt-14-dev, cmake, ninja-build, pkg-config, libmariadb-dev.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bash scripts/fuzz.sh [seconds per target, default 30]" >&2
  exit 2
fi
if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ not found (apt-get install clang libclang-rt-14-dev)" >&2
  exit 2
fi

echo "== build (build-fuzz)"
rm -rf build-fuzz
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTAVRICK_FUZZ=ON -DTAVRICK_WERROR=ON >/dev/null
ninja -C build-fuzz -j2

mapfile -t targets < <(find src -name '*_fuzz.cc' -printf '%f\n' | sed 's/\.cc$//' | sort)
if ((${#targets[@]} == 0)); then
  echo "fuzz.sh: no fuzz targets found" >&2
  exit 1
fi

failed=()
for t in "${targets[@]}"; do
  run=build-fuzz/runs/$t
  rm -rf "$run"
  mkdir -p "$run/corpus"
  if [ -d "fuzz/corpus/$t" ]; then
    cp -R "fuzz/corpus/$t/." "$run/corpus/"
  fi
  echo "== $t: ${seconds}s from $(find "$run/corpus" -type f | wc -l) seeds"
  rc=0
  # -timeout: an input taking seconds is a hang, reported like a crash.
  "build-fuzz/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$run/" -print_final_stats=1 "$run/corpus" >"$run/log" 2>&1 || rc=$?
  if ((rc != 0)) || grep -qE '^==[0-9]+==ERROR|runtime error:|^SUMMARY: ' "$run/log"; then
    echo "!! $t failed (exit $rc); log: $run/log" >&2
    tail -n 60 "$run/log" >&2
    ls "$run" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' | sed "s|^|!! input: $run/|" >&2 || true
    failed+=("$t")
  else
    grep -E '^stat::number_of_executed_units|^Done [0-9]+ runs' "$run/log" | tail -n 1 || true
  fi
done

if ((${#failed[@]} > 0)); then
  echo "== fuzzing found problems in: ${failed[*]}" >&2
  exit 1
fi
echo "== fuzzing: ${#targets[@]} targets ran ${seconds}s each without a finding"

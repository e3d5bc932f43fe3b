#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and the address and undefined-behaviour sanitizers into
# build/fuzz, then runs each for a bounded time from the seed corpus in fuzz/corpus/<target>/.
# Exits non-zero when a target finds a crash, a sanitizer report or a broken check (the input that
# did it is kept in build/fuzz/artifacts/). FUZZ_SECONDS sets the time per target (45 by default).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-45}"
build=build/fuzz
cxx="$(command -v clang++ || command -v clang++-14 || true)"
cc="$(command -v clang || command -v clang-14 || true)"
if [ -z "$cxx" ] || [ -z "$cc" ]; then
  echo "run_fuzzers: clang is needed (apt-get install clang-14 libclang-rt-14-dev)" >&2
  exit 1
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DGATEWAY_FUZZ=ON -DGATEWAY_SANITIZE=ON -DGATEWAY_TESTS=OFF >/dev/null
targets=(piece_reader mailbox_splitter address_list sent_record progress_record)
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/%/_fuzz}" >/dev/null

# New inputs go to a scratch corpus; the seeds in the tree stay as they are.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/artifacts"
pids=()
for target in "${targets[@]}"; do
  mkdir -p "$scratch/$target"
  "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/${target}-" "$scratch/$target" "fuzz/corpus/$target" \
    >"$scratch/$target.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  target="${targets[$i]}"
  if wait "${pids[$i]}"; then
    echo "run_fuzzers: $target: $(grep -E 'stat::number_of_executed_units' "$scratch/$target.log" | awk '{print $2}') runs, no finding"
  else
    failed=1
    echo "run_fuzzers: $target FAILED" >&2
    tail -n 40 "$scratch/$target.log" >&2
  fi
done
exit "$failed"

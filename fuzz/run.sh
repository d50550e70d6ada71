#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for a
# bounded time (FUZZ_SECONDS, default 30) from its seed corpus. Fails when any
# target finds a crash, a sanitizer report or a failed check; the input that
# did it is left in build/fuzz/artifacts/.
#   fuzz/run.sh                   all targets
#   fuzz/run.sh fuzz_filter ...   only these
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
build=build/fuzz
targets=(fuzz_answer_request fuzz_device_replies fuzz_options fuzz_filter)
[ $# -gt 0 ] && targets=("$@")

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DZELTA_FUZZ=ON -DBUILD_TESTING=OFF -DZELTA_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wconversion -Wsign-conversion -Wshadow -Wpedantic"
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

mkdir -p "$build/artifacts"
failed=()
for target in "${targets[@]}"; do
    # New inputs go to the build tree's corpus; the committed seeds stay as they are.
    work="$build/corpus/$target"
    mkdir -p "$work"
    echo "== $target: ${seconds}s"
    if ! "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
        "$work" "fuzz/corpus/$target" 2>"$build/$target.log"; then
        tail -n 40 "$build/$target.log"
        failed+=("$target")
    else
        grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|^Done' "$build/$target.log" || true
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing found problems in: ${failed[*]} (inputs in $build/artifacts/)"
    exit 1
fi
echo "fuzzing: no findings in ${#targets[@]} targets"

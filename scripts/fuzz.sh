#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (ZTD_BUILD_FUZZERS, warnings as
# errors) and runs each for the given number of seconds from a copy of its committed corpus,
# so that a run leaves the tree as it was. Fails when a target finds a crash, a leak, a hang
# or a broken invariant; its log and the input that did it stay in <build-dir>/fuzz-run.
# Prints the executions of each target at the end.
#
# Usage: scripts/fuzz.sh [seconds-per-target] [build-dir]   (defaults: 60, build/fuzz)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=scripts/deps.sh
source scripts/deps.sh

seconds=${1:-60}
build=${2:-build/fuzz}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
    echo "fuzz.sh: seconds per target must be a whole number above 0, not \"$seconds\"" >&2
    exit 2
fi

# libFuzzer's runtime and the sanitizers' come with clang's runtime libraries.
install_packages "${ZTD_PACKAGES[@]}" clang libclang-rt-14-dev

targets=(fuzz_connection_string fuzz_odbc_connection_string fuzz_store_calls fuzz_bstr_text)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DZTD_BUILD_FUZZERS=ON -DZTD_WERROR=ON \
    -DZTD_BUILD_TESTS=OFF -DZTD_BUILD_TOOLS=OFF -DZTD_BUILD_BENCH=OFF
cmake --build "$build" --target "${targets[@]}" --parallel "$(nproc 2>/dev/null || echo 2)"

run="$build/fuzz-run"
rm -rf "$run"
mkdir -p "$run/tmp"
# The store fuzzers make their scratch SQLite files here.
TMPDIR="$run/tmp"
case "$TMPDIR" in /*) ;; *) TMPDIR="$root/$TMPDIR" ;; esac
export TMPDIR

failed=()
summary=()
for target in "${targets[@]}"; do
    dir="$run/$target"
    mkdir -p "$dir"
    cp -R "tests/fuzz/corpus/$target" "$dir/corpus"
    options=(-max_total_time="$seconds" -timeout=25 -print_final_stats=1
        -artifact_prefix="$dir/")
    if [ "$target" = fuzz_connection_string ] || [ "$target" = fuzz_odbc_connection_string ]; then
        options+=(-dict=tests/fuzz/connection_string.dict)
    fi
    echo "== $target: $seconds s"
    status=0
    "$build/tests/fuzz/$target" "${options[@]}" "$dir/corpus" >"$dir/log" 2>&1 || status=$?
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
    if [ "$status" -ne 0 ]; then
        failed+=("$target")
        tail -n 40 "$dir/log"
        summary+=("$target: FAILED (exit $status) after ${executions:-?} executions; log and input in $dir")
    else
        summary+=("$target: ${executions:-?} executions in $seconds s, no finding")
    fi
done

echo "== fuzz summary"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
    echo "fuzz.sh: ${failed[*]} found a fault" >&2
    exit 1
fi

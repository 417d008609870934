#!/usr/bin/env bash
# The long crash run: a child writing through the library is killed with SIGKILL at random
# moments, round after round, and the file must keep every acknowledged change and nothing
# else (tests/crash). Builds build/crash (RelWithDebInfo, tests only) unless --build-dir names
# a build that has ztd_crash_check already; prints the figures and exits as the check does.
#
# usage: scripts/crash_test.sh [--build-dir DIR] [rounds] [ztd_crash_check arguments...]
#        rounds defaults to 1000; the other arguments (--seed S, --dir DIR, --keep, --setting N,
#        --max-delay-us U, --max-rows R, --stop, --verbose) go to the program.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build=""
if [ "${1:-}" = "--build-dir" ]; then
    if [ $# -lt 2 ]; then
        echo "crash_test.sh: --build-dir needs a folder" >&2
        exit 2
    fi
    build=$2
    shift 2
fi
rounds=1000
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
    rounds=$1
    shift
fi

if [ -z "$build" ]; then
    source scripts/deps.sh
    install_missing_packages
    build=build/crash
    # The build's output goes to standard error: standard output is the figures.
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZTD_BUILD_TOOLS=OFF \
        -DZTD_BUILD_BENCH=OFF >&2
    jobs=$(nproc 2>/dev/null || echo 2)
    cmake --build "$build" --target ztd_crash_check --parallel "$((jobs < 8 ? jobs : 8))" >&2
fi
program=$build/tests/crash/ztd_crash_check
if [ ! -x "$program" ]; then
    echo "crash_test.sh: no $program (build the ztd_crash_check target there)" >&2
    exit 2
fi

# A new seed each run unless one is given; the figures name it for a rerun.
seed=()
if [[ " $* " != *" --seed "* ]]; then
    seed=(--seed "$(date +%s)")
fi
echo "$(date), $(nproc) cores: $rounds rounds"
start=$SECONDS
status=0
"$program" --rounds "$rounds" "${seed[@]}" "$@" || status=$?
echo "wall time: $((SECONDS - start)) s"
exit "$status"

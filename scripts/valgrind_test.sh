#!/usr/bin/env bash
# Runs the C++ test programs (the GoogleTest cases that CTest knows) of an existing build
# under valgrind's memcheck, one case per process as CTest runs them, and fails on any error
# that memcheck finds: invalid reads and writes, uses of uninitialized values, bad frees, and
# memory definitely lost. The Python, Wine and package tests and the C programs are left out.
#
#   scripts/valgrind_test.sh [BUILD_DIR]    (default build/test, a RelWithDebInfo build)
#
# The PostgreSQL cases use the server that ZTD_TEST_PG_* name, as under scripts/test.sh; they
# skip (or fail, with ZTD_TEST_REQUIRE_POSTGRES=1) without one. ZTD_VALGRIND_JOBS (default 4)
# is how many cases run at once; ZTD_VALGRIND_TESTS, a regular expression, picks cases by
# "<program> <case>" (e.g. '^test_store ').
# Suppressions: tests/valgrind.supp, for proven false positives of system libraries only.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/test}
jobs=${ZTD_VALGRIND_JOBS:-4}

die() {
    echo "valgrind_test.sh: $*" >&2
    exit 1
}

command -v valgrind >/dev/null || die "valgrind is not installed (apt-get install valgrind)"
[ -f "$build/CTestTestfile.cmake" ] || die "$build is no build folder with tests (cmake --build it first)"
build=$(cd "$build" && pwd)

# The numbers of the GoogleTest cases: those that CTest runs with a --gtest_filter.
numbers=$(ctest --test-dir "$build" --show-only=json-v1 | python3 -c '
import json, os, re, sys
pattern = re.compile(sys.argv[1]) if sys.argv[1] else None
tests = json.load(sys.stdin)["tests"]
print(",".join(str(number) for number, test in enumerate(tests, 1)
               if any(arg.startswith("--gtest_filter=") for arg in test.get("command", []))
               and (pattern is None or pattern.search(
                   os.path.basename(test["command"][0]) + " " + test["name"]))))
' "${ZTD_VALGRIND_TESTS:-}")
[ -n "$numbers" ] || die "no GoogleTest cases in $build"
echo "== memcheck: $(tr ',' '\n' <<<"$numbers" | wc -l) cases of $build, $jobs at a time"

# --error-exitcode fails the case itself on any error, leaks included; CTest then fails too.
# The logs go to Testing/Temporary/MemoryChecker.<number>.log in the build folder.
options="--tool=memcheck --error-exitcode=86 --leak-check=full --errors-for-leak-kinds=definite"
options+=" --show-leak-kinds=definite --track-origins=yes --num-callers=30"
# test_failure_mode replaces operator new and delete to make allocations fail. Valgrind would
# replace the replacements in turn, though not where the compiler inlined them, and then see
# blocks of its own new freed by the test's free; the system's allocators stay watched.
options+=" --soname-synonyms=somalloc=nouserintercepts"
start=$(date +%s)
status=0
ctest --test-dir "$build" -T memcheck --parallel "$jobs" --timeout 1800 --output-on-failure \
    --overwrite MemoryCheckCommand="$(command -v valgrind)" \
    --overwrite MemoryCheckCommandOptions="$options" \
    --overwrite MemoryCheckSuppressionFile="$root/tests/valgrind.supp" \
    -I "0,0,0,$numbers" || status=$?
echo "== memcheck took $(($(date +%s) - start)) s"
if [ "$status" -ne 0 ]; then
    echo "memcheck found errors or a case failed; the logs are $build/Testing/Temporary/MemoryChecker.<number>.log" >&2
fi
exit "$status"

#!/usr/bin/env bash
# Fails when a tracked C or C++ file is not as clang-format (Debian 12's) makes it with the
# committed .clang-format; lists those files. `clang-format -i FILE...` fixes them.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null 2>&1; then
    echo "check_format.sh: clang-format not found (apt-get install clang-format)" >&2
    exit 1
fi

mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
unformatted=()
for file in "${files[@]}"; do
    if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
        unformatted+=("$file")
    fi
done

if [ ${#unformatted[@]} -ne 0 ]; then
    printf '%s\n' "${unformatted[@]}" >&2
    echo "check_format.sh: ${#unformatted[@]} of ${#files[@]} files differ from .clang-format" \
        "($(clang-format --version)); see one with: clang-format --dry-run FILE" >&2
    exit 1
fi
echo "check_format.sh: ${#files[@]} files as .clang-format has them"

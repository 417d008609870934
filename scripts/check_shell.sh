#!/usr/bin/env bash
# Runs shellcheck over every tracked shell script, following the files they source.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v shellcheck >/dev/null 2>&1; then
    echo "check_shell.sh: shellcheck not found (apt-get install shellcheck)" >&2
    exit 1
fi

mapfile -t scripts < <(git ls-files '*.sh')
scripts+=(.ci/run)
shellcheck -x "${scripts[@]}"
echo "check_shell.sh: ${#scripts[@]} scripts pass shellcheck"

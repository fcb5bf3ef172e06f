#!/usr/bin/env bash
# Checks that every tracked C++ source and header (*.cc, *.h) is formatted
# as .clang-format asks: prints each difference and exits non-zero when any
# file differs. With --fix, formats those files in place instead
# (`make format`). Runs from anywhere inside the repository.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=(--dry-run --Werror)
case "${1:-}" in
  "") ;;
  --fix) mode=(-i) ;;
  *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac

command -v clang-format >/dev/null || {
  echo "check-format: clang-format is needed (bash scripts/setup.sh)" >&2
  exit 2
}
git rev-parse --is-inside-work-tree >/dev/null 2>&1 || {
  echo "check-format: the files to check are git's tracked ones; no git" \
    "checkout here" >&2
  exit 2
}

# Tracked files only: generated headers in build trees stay out.
if ! git ls-files -z -- '*.cc' '*.h' |
  xargs -0 -r clang-format --style=file "${mode[@]}"; then
  [ "${mode[0]}" = -i ] && exit 1
  echo "check-format: files differ from .clang-format; make format" \
    "rewrites them" >&2
  exit 1
fi

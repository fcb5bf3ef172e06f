#!/usr/bin/env bash
# Runs the tool's main job on its built-in defaults, printing each command
# before its output. HOME points at a temporary folder so that the user's own
# stored credentials are never touched.
set -euo pipefail
bin=$(realpath "${1:-build/release/vornadm}")
demo_home=$(mktemp -d)
trap 'rm -rf "$demo_home"' EXIT
export HOME="$demo_home"
cd "$demo_home"

run() {
  printf '\n$ vornadm %s\n' "$*"
  "$bin" "$@"
}

run
run -v
run help gen

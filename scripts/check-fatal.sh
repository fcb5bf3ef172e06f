#!/usr/bin/env bash
# Checks that the product code never calls the leveled logger's fatal or
# panic operations (Fatal, Fatalf, Fatalln, Panic, Panicf, Panicln): a
# command ends through an error value that reaches the entry point, and
# those operations stay for the logger's own surface (src/log) and the
# tests. Prints each call found and exits non-zero when there is one.
# Runs from anywhere inside the repository.
set -euo pipefail
cd "$(dirname "$0")/.."

git rev-parse --is-inside-work-tree >/dev/null 2>&1 || {
  echo "check-fatal: the files to check are git's tracked ones; no git" \
    "checkout here" >&2
  exit 2
}

# The product's sources: src/ without the logger itself, the tests beside
# each module and the test helpers of the testing folders.
mapfile -d '' files < <(git ls-files -z -- 'src/*.cc' 'src/*.h' |
  grep -zv -e '^src/log/' -e '_test\.cc$' -e '_test\.h$' -e '/testing/')

# A call is one of the six names followed by "(", not a longer name
# (PanicError, HasFatalFailure); line comments are left out first.
hits=""
if [ "${#files[@]}" -gt 0 ]; then
  hits=$(awk '{ line = $0; sub(/\/\/.*$/, "", line) }
    line ~ /(^|[^A-Za-z0-9_])(Fatal|Fatalf|Fatalln|Panic|Panicf|Panicln)[ \t]*\(/ {
      print FILENAME ":" FNR ": " $0 }' "${files[@]}")
fi

if [ -n "$hits" ]; then
  echo "$hits" >&2
  echo "check-fatal: product code calls the logger's fatal or panic" \
    "operations; return an error to the caller instead" >&2
  exit 1
fi

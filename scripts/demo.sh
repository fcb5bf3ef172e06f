#!/usr/bin/env bash
# A newcomer's first session: starts the local Brenvik cloud (vorn-local) in
# the background and runs vornadm against it, printing each command before
# its output, then stops the service it started.
#
# HOME points at a temporary folder, so the user's own stored credentials
# are never touched. The service's data folder is build/demo-data (emptied at
# the start of each demo): it stays after the demo, so that the closing lines
# can offer to start vorn-local on it again and look at the session in the
# console. The password and the demo account's keys never appear in the
# transcript: the login reads the password from a pipe, as a script should,
# the service's greeting is shown with them masked, and the password is kept
# for the console in build/demo-password, readable by the user alone.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$repo/build/release}")
vornadm=$build/vornadm
vorn_local=$build/vorn-local

demo=$(mktemp -d)
data=$repo/build/demo-data
password_file=$repo/build/demo-password
service_pid=
cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$demo"
}
trap cleanup EXIT
export HOME=$demo/home
mkdir -p "$HOME"

run() {
  printf '\n$ vornadm'
  if [ $# -gt 0 ]; then printf ' %q' "$@"; fi
  printf '\n'
  "$vornadm" "$@"
}

run
run -v
run help gen

# The local cloud, with a demo account of our own password.
password=demo-$RANDOM$RANDOM
mkdir -p "$repo/build"
(umask 077 && printf '%s\n' "$password" > "$password_file")
"$vorn_local" --data "$data" --reset --demo-password-file "$password_file" \
  > "$demo/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 100); do
  grep -q '^vorn-local: ready' "$demo/service.log" && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$demo/service.log" >&2; exit 1; }
  sleep 0.1
done
grep -q '^vorn-local: ready' "$demo/service.log" ||
  { echo "vorn-local did not start" >&2; cat "$demo/service.log" >&2; exit 1; }
printf '\n$ vorn-local --data %s --reset\n' "$data"
sed -E -e "s/$password/******/" \
  -e 's/^(  access key: ....).*/\1****************/' \
  -e 's/^(  secret key: ).*/\1******/' \
  -e 's/^(export VORNADM_ACCESS_KEY=....)[^ ]*( VORNADM_SECRET_KEY=).*/\1****************\2******/' \
  "$demo/service.log"

cd "$repo"
printf '\n$ printf '\''%%s\\n'\'' "$PASSWORD" | vornadm --local login -u demo@vorn.local\n'
printf '%s\n' "$password" | "$vornadm" --local login -u demo@vorn.local
echo  # the prompt's line, which a terminal would have ended
run --local reg hello -d "My first vorn app"
run --local build hello -f examples/hello
for _ in $(seq 100); do
  versions=$("$vornadm" --local version hello)
  grep -q 'state: build success' <<< "$versions" && break
  grep -q 'state: build failed' <<< "$versions" && break
  sleep 0.2
done
run --local version hello
version=$(awk '/^version: /{v=$2} END{print v}' <<< "$versions")
run --local version hello -c -v "$version"
run --local resize hello -n 2

# The app answers through the apps address of the local cloud. It is
# private, so the request carries the token of the login above.
token=$(sed -n 's/.*"access_token" *: *"\([^"]*\)".*/\1/p' "$HOME/.xvorn/.otoken")
address=http://127.0.0.1:12600/hello/
ask() {
  printf '\n$ curl -H "Authorization: Bearer $TOKEN" %s\n' "$address"
  # The instances take a moment to listen after a start.
  for _ in $(seq 50); do
    answer=$(curl -sS -H "Authorization: Bearer $token" "$address" 2>&1) &&
      ! grep -q '^no instance\|did not answer' <<< "$answer" && break
    sleep 0.1
  done
  printf '%s\n' "$answer"
}
ask
ask
run --local state hello
sleep 0.3  # the run log is written a moment after the lines are printed
run --local log hello
run --local env hello -s -v GREETING=Hi
run --local restart hello
ask
run --local info hello

# The page that the login and build messages name. The session's vorn-local
# stops with this script; its data stays for another look.
printf '\nThe console of the local cloud is http://127.0.0.1:12700/ while vorn-local runs.\n'
printf 'To look at this session there, start vorn-local on its data again:\n'
printf '  %q --data %q\n' "$vorn_local" "$data"
printf 'and sign in as demo@vorn.local with the password in %s.\n' "$password_file"

# The transcript shows `vornadm`, which the build left off PATH.
printf '\nThe tool of this session is %q; to type just `vornadm` in this shell:\n' "$vornadm"
printf '  export PATH=%q:"$PATH"\n' "$build"
printf 'or install it (and vorn-local) into ~/.local/bin, which ~/.profile puts on PATH:\n'
printf '  make install PREFIX=$HOME/.local\n'


#!/usr/bin/env bash
# Installs the Debian packages that building and testing vornadm need, or
# the packages named on its command line.
# Idempotent: does nothing when every package is already there.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev zlib1g-dev libarchive-dev
  googletest libcpp-httplib-dev libsqlite3-dev
  # vorn-local's server core: Boost.Asio and Boost.Beast (header-only)
  libboost-dev
  # vorn-local's builds: vorn.yaml, and the interpreter of runtime python3;
  # curl asks the example app through its address in `make demo`
  libyaml-cpp-dev python3 curl
  # the runtime's tests run node as an app's user within the default flavor
  nodejs
  # the README's deploy script, which a test runs, reads the JSON with jq
  jq
  groff-base man-db openssl
  zsh fish
  dpkg-dev file lintian
  clang-format
  # `make fuzz`: clang 16 with its libFuzzer runtime, and the symbolizer that
  # names the functions in a finding's stack trace
  clang-16 libclang-rt-16-dev llvm-16
)
# Given names, it installs those instead (scripts/setup-browser.sh does).
[ $# -eq 0 ] || packages=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"

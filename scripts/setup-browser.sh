#!/usr/bin/env bash
# Installs the browser that the console's test drives: Debian's chromium,
# its driver and Selenium's Python binding. Only `make test` calls this, so
# `make demo` never pulls a browser. Idempotent: does nothing when every
# package is already there.
set -euo pipefail

packages=(chromium chromium-driver python3-selenium)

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

#!/usr/bin/env bash
# Installs the browser that the console's test drives: Debian's chromium,
# its driver and Selenium's Python binding. Only `make test` calls this, so
# `make demo` never pulls a browser. Idempotent: does nothing when every
# package is already there.
set -euo pipefail

exec bash "$(dirname "$0")/setup.sh" chromium chromium-driver python3-selenium

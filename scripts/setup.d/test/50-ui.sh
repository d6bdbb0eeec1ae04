#!/usr/bin/env bash
# Installs the UI tests' node modules (playwright-core only; the browser is Debian's chromium).
# Quick when tests/ui/node_modules already matches package-lock.json.
set -euo pipefail
cd "$(dirname "$0")/../../../tests/ui"
# Debian's nodejs comes without npm, other builds of nodejs bring their own (and conflict with
# Debian's npm package), so npm is installed only when the command is missing.
if ! command -v npm >/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
stamp=node_modules/.qv-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -d node_modules/playwright-core ]; then
  exit 0
fi
echo "setup: npm ci in tests/ui"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
echo "$want" > "$stamp"

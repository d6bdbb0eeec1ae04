#!/usr/bin/env bash
# Installs the UI tests' node modules (playwright-core only; the browser is Debian's chromium).
# Quick when tests/ui/node_modules already matches package-lock.json.
set -euo pipefail
cd "$(dirname "$0")/../../tests/ui"
stamp=node_modules/.qv-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -d node_modules/playwright-core ]; then
  exit 0
fi
echo "setup: npm ci in tests/ui"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
echo "$want" > "$stamp"

#!/usr/bin/env bash
# The employer's console in Debian's headless Chromium (playwright-core of tests/web) against a
# running development backend that serves the built console at /console/. Run it through
# scripts/test_devbackend.sh, which builds the console, starts the backend with its seed and sets
# the environment below (TAVRIN_DEVBACKEND_STAGES=console runs only this stage):
#   TAVRIN_BACKEND_URL, TAVRIN_BACKEND_KEY, TAVRIN_DEVBACKEND_DB
# TAVRIN_CONSOLE_UPDATE_SCREENSHOTS=1 writes the screenshots of each page to docs/screenshots.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${TAVRIN_BACKEND_URL:-}" ] || [ -z "${TAVRIN_DEVBACKEND_DB:-}" ]; then
  echo "no development backend: run TAVRIN_DEVBACKEND_STAGES=console bash scripts/test_devbackend.sh" >&2
  exit 2
fi
if [ ! -d tests/web/node_modules/playwright-core ]; then
  echo "missing tests/web/node_modules: run npm ci in tests/web (scripts/bootstrap.sh)" >&2
  exit 2
fi
if [ ! -f console/dist/index.html ]; then echo "the console is not built: npm run build in console/" >&2; exit 2; fi
node --test --test-concurrency=1 console/test/

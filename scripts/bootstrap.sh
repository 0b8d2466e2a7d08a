#!/usr/bin/env bash
# Installs everything the build and the tests need, from Debian's packages and the npm registry only.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential g++ cmake ninja-build pkg-config ca-certificates \
  g++-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64 \
  nlohmann-json3-dev libboost1.81-dev libcurl4-openssl-dev \
  googletest libgtest-dev libgmock-dev libxml2-dev \
  wine64 wine xvfb xauth xdotool x11-apps imagemagick python3-pil \
  chromium \
  postgresql-15 postgresql-15-pgtap libtap-parser-sourcehandler-pgtap-perl \
  python3-psycopg python3-jwt python3-websockets clang-tidy-19 \
  wixl msitools python3-pefile

# The machine image may already carry Node.js with its own npm; Debian's npm conflicts with it.
if ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get install -y --no-install-recommends nodejs npm
fi

# Browser tests drive Debian's chromium through playwright-core (no browser download).
if [ -f tests/web/package.json ]; then
  (cd tests/web && npm ci --no-audit --no-fund)
fi

# The development backend's realtime test drives the browser library in the same Chromium.
if [ -f tools/devbackend/web/package.json ]; then
  (cd tools/devbackend/web && npm ci --no-audit --no-fund)
fi

# The employer's console is built with esbuild from the npm registry's packages.
if [ -f console/package.json ]; then
  (cd console && npm ci --no-audit --no-fund)
fi

#!/usr/bin/env bash
# Installs what is needed and builds the Windows agent, build/windows-product/src/tavrin.exe,
# and its installer, build/msi/tavrin.msi.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${TAVRIN_SKIP_BOOTSTRAP:-0}" != 1 ]; then bash scripts/bootstrap.sh; fi
cmake --preset windows-product >/dev/null
cmake --build --preset windows-product
echo "built: $(pwd)/build/windows-product/src/tavrin.exe"
# The installer for employers' deployments, from that exe.
bash scripts/build_msi.sh --exe build/windows-product/src/tavrin.exe

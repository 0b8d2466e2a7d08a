#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test of every preset:
# native POSIX, AddressSanitizer + UBSan, ThreadSanitizer, and Windows under Wine.
# Then the backend schema's tests on a throw-away PostgreSQL (scripts/test_backend.sh).
# First the house rules (scripts/check.sh; TAVRIN_SKIP_CHECK=1 skips them).
# TAVRIN_SKIP_BOOTSTRAP=1 skips the install step; TAVRIN_PRESETS="posix tsan" picks presets;
# TAVRIN_SKIP_BACKEND=1 skips the backend tests. Last, the real tavrin.exe end to end under Wine
# (scripts/test_e2e.sh) when the windows preset was built; TAVRIN_SKIP_E2E=1 skips it.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${TAVRIN_SKIP_BOOTSTRAP:-0}" != 1 ]; then bash scripts/bootstrap.sh; fi

presets="${TAVRIN_PRESETS:-posix asan tsan windows}"
jobs="${TAVRIN_JOBS:-$(nproc)}"
failed=()

# The house rules first (formatting, layering, warnings as errors, naming on what changed);
# TAVRIN_SKIP_CHECK=1 skips them.
if [ "${TAVRIN_SKIP_CHECK:-0}" != 1 ]; then
  echo "=== house rules ==="
  start=$(date +%s)
  if ! TAVRIN_JOBS="$jobs" bash scripts/check.sh; then failed+=(check); fi
  echo "=== house rules took $(( $(date +%s) - start )) s ==="
fi
for p in $presets; do
  echo "=== preset $p ==="
  start=$(date +%s)
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  if ! ctest --preset "$p" -j "$jobs"; then failed+=("$p"); fi
  echo "=== preset $p took $(( $(date +%s) - start )) s ==="
done

if [ "${TAVRIN_SKIP_BACKEND:-0}" != 1 ]; then
  echo "=== backend ==="
  if ! bash scripts/test_backend.sh; then failed+=(backend); fi
fi

# The agent's auth and sync calls against the schema through the development backend, and the
# employer's console in Chromium against it; runs the devbackend_test of the posix build, so only
# when that preset was built above.
if [ "${TAVRIN_SKIP_BACKEND:-0}" != 1 ] && [[ " $presets " == *" posix "* ]]; then
  echo "=== development backend ==="
  if ! bash scripts/test_devbackend.sh; then failed+=(devbackend); fi
fi

# The real tavrin.exe under Wine against the development backend, and the demo's start-up check;
# runs the windows preset's tavrin.exe and stand-in, so only when that preset was built above.
if [ "${TAVRIN_SKIP_E2E:-0}" != 1 ] && [[ " $presets " == *" windows "* ]]; then
  echo "=== end-to-end ==="
  if ! bash scripts/test_e2e.sh; then failed+=(e2e); fi
fi

# The installer with Wine's msiexec in a throw-away prefix; packages the windows preset's
# tavrin.exe, so only when that preset was built above. TAVRIN_SKIP_MSI=1 skips it.
if [ "${TAVRIN_SKIP_MSI:-0}" != 1 ] && [[ " $presets " == *" windows "* ]]; then
  echo "=== installer ==="
  if ! bash tests/installer/test_msi.sh; then failed+=(msi); fi
fi

if [ ${#failed[@]} -ne 0 ]; then
  echo "failed presets: ${failed[*]}"
  exit 1
fi
echo "all presets passed: $presets"

#!/usr/bin/env bash
# The house rules a build does not check by itself:
#   1. every C++ file is formatted as .clang-format says;
#   2. no code outside src/platform/win (and Windows-only tests) includes windows.h, and common,
#      the bottom layer, includes nothing of the packages above it;
#   3. std::stop_callback, std::latch and std::counting_semaphore appear nowhere the Windows build
#      compiles (they hang in the mingw build);
#   4. the dev preset (warnings as errors) builds, and clang-tidy's naming rules hold for the C++
#      files changed since TAVRIN_CHECK_BASE (default: the previous commit).
# TAVRIN_CHECK_SKIP_BUILD=1 leaves out the last rule (the dev build and clang-tidy).
set -euo pipefail
cd "$(dirname "$0")/.."

failed=0
fail() {
  echo "check: $*" >&2
  failed=1
}

mapfile -t cxx < <(git ls-files --cached --others --exclude-standard '*.cpp' '*.h' |
                   while IFS= read -r f; do [ -f "$f" ] && echo "$f"; done)

# 1. Formatting.
for f in "${cxx[@]}"; do
  if ! clang-format --dry-run -Werror "$f" >/dev/null 2>&1; then fail "$f is not formatted (clang-format -i $f)"; fi
done

# 2. windows.h only in the platform layer's Windows half; tests may use it in Windows-only code.
while IFS= read -r hit; do
  fail "windows.h outside src/platform/win: $hit"
done < <(grep -rnE '#\s*include\s*[<"](windows|winsock2|winhttp|wincred|shellapi)\.h[>"]' src | grep -v '^src/platform/win/' || true)

# common sits below platform: the log and errors reach no OS service and no package.
while IFS= read -r hit; do
  fail "common reaches above itself: $hit"
done < <(grep -rnE '#\s*include\s*"[a-z_]+/' src/common | grep -vE '#\s*include\s*"common/' || true)

# 3. Primitives that hang in the mingw build, in code (comments may name them).
for f in "${cxx[@]}"; do
  # The POSIX half of the platform layer is never compiled for Windows.
  case "$f" in src/platform/posix/*) continue ;; src/*|tests/*|tools/*) ;; *) continue ;; esac
  if sed 's://.*$::' "$f" | grep -nE 'std::(stop_callback|latch|counting_semaphore|binary_semaphore)\b' >/dev/null; then
    fail "$f uses std::stop_callback, std::latch or a semaphore"
  fi
done

# 4. Warnings as errors, then naming on what changed.
if [ "${TAVRIN_CHECK_SKIP_BUILD:-0}" != 1 ]; then
  cmake --preset dev >/dev/null
  cmake --build --preset dev -j "${TAVRIN_JOBS:-$(nproc)}" || fail "the dev preset (warnings as errors) does not build"
  base="${TAVRIN_CHECK_BASE:-HEAD~1}"
  if git rev-parse -q --verify "$base^{commit}" >/dev/null; then
    mapfile -t changed < <(git diff --name-only --diff-filter=AM "$base" -- 'src/*.cpp' 'tests/*.cpp' |
                           grep -v -e '^src/platform/win/' -e '_win_test\.cpp$' -e '^tests/platform/tray_probe\.cpp$' || true)
    tidy="$(command -v clang-tidy-19 || command -v clang-tidy)"
    for f in "${changed[@]}"; do
      [ -f "$f" ] || continue
      grep -q "\"file\": \"$(pwd)/$f\"" build/dev/compile_commands.json || continue
      "$tidy" -p build/dev --quiet "$f" >/tmp/tavrin-tidy.$$ 2>&1 || { cat /tmp/tavrin-tidy.$$; fail "clang-tidy: $f"; }
    done
    rm -f /tmp/tavrin-tidy.$$
  fi
fi

if [ "$failed" -ne 0 ]; then exit 1; fi
echo "check: all rules hold"

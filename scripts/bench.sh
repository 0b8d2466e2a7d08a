#!/usr/bin/env bash
# Builds what the benchmarks need, in build folders of their own (build/bench-*), and prints their
# figures: the design before beside today's, measured in the same run on the same machine.
# docs/performance.md summarises them. Nothing here fails on a slow machine; it only prints.
#   TAVRIN_BENCH_JOBS=N         parallel build jobs (default 2)
#   TAVRIN_BENCH_SKIP_WINE=1    no Windows build, no Wine figures
#   TAVRIN_BENCH_SKIP_SIZE=1    no product builds (they take the longest)
#   TAVRIN_BENCH_IDLE_SECONDS=N the idle agent's measuring window (default 60)
#   TAVRIN_BENCH_SKIP_BACKEND=1 no PostgreSQL sizing run (scripts/bench_backend.sh)
#   TAVRIN_BENCH_SKIP_REALTIME=1 no realtime channel figures (scripts/bench_realtime.sh, about 17 minutes)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
jobs="${TAVRIN_BENCH_JOBS:-2}"
section() { printf '\n== %s\n' "$1"; }
# Per-pass figure from two runs that differ only in the number of passes: start-up cancels out.
per_pass() { python3 -c "import sys; a, b, n = map(float, sys.argv[1:]); print(f'{(b - a) / n:.3f}')" "$@"; }
cpu_of() { sed -n 's/^cputree: \([0-9.]*\) ms$/\1/p' "$1"; }

# ---------------------------------------------------------------------------------------------
section "Monitor pass, POSIX (taskkill is the stand-in, answering 128)"
cmake --preset posix -B build/bench-posix >/dev/null
cmake --build build/bench-posix --target monitor_bench standin -j"$jobs" >/dev/null
build/bench-posix/tests/focus/monitor_bench 2>/dev/null

# ---------------------------------------------------------------------------------------------
if [ "${TAVRIN_BENCH_SKIP_WINE:-0}" != 1 ]; then
  section "Monitor pass, Windows under Wine (Wine's own taskkill)"
  cmake --preset windows -B build/bench-windows >/dev/null
  cmake --build build/bench-windows --target monitor_bench standin -j"$jobs" >/dev/null
  export WINEPREFIX="$root/build/bench-windows/wineprefix"
  bench=build/bench-windows/tests/focus/monitor_bench.exe
  wine_run() { bash scripts/wine-run.sh "$@"; }
  # Creates the prefix; then every measured run starts and ends its own wineserver.
  wine_run "$bench" 1 new-idle >/dev/null 2>&1
  wineserver -w
  wine_run "$bench" 2>/dev/null
  wineserver -w
  # Wine keeps no job accounting, so the children's CPU (taskkill, and the wineserver's share) is
  # measured from outside: all processes of a run, reaped by a subreaper, for two pass counts.
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  for run in "old-idle 2" "old-idle 12" "names-idle 100" "names-idle 2100" "new-idle 100" "new-idle 2100"; do
    set -- $run
    python3 scripts/lib/cputree.py bash scripts/wine-run.sh "$bench" "$2" "$1" >/dev/null 2>"$tmp/$1-$2"
  done
  old="$(per_pass "$(cpu_of "$tmp/old-idle-2")" "$(cpu_of "$tmp/old-idle-12")" 10)"
  names="$(per_pass "$(cpu_of "$tmp/names-idle-100")" "$(cpu_of "$tmp/names-idle-2100")" 2000)"
  new="$(per_pass "$(cpu_of "$tmp/new-idle-100")" "$(cpu_of "$tmp/new-idle-2100")" 2000)"
  echo "idle pass, all processes: image names only ${names} ms CPU, with original names ${new} ms CPU"
  echo "idle pass, all processes incl. taskkill and wineserver: old ${old} ms CPU, new ${new} ms CPU," \
    "old/new $(python3 -c "import sys; o, n = map(float, sys.argv[1:]); print(f'{o / n:.0f}x' if n > 0 else 'n/a')" "$old" "$new")"
fi

# ---------------------------------------------------------------------------------------------
if [ "${TAVRIN_BENCH_SKIP_SIZE:-0}" != 1 ]; then
  section "tavrin.exe size"
  # Before: the flags the product had (-O3, symbols kept). After: the windows-product preset.
  cmake --preset windows-product -B build/bench-product-old -DCMAKE_CXX_FLAGS_RELEASE="-O3 -DNDEBUG" \
    -DTAVRIN_SMALL=OFF >/dev/null
  cmake --build build/bench-product-old --target tavrin -j"$jobs" >/dev/null
  cmake --preset windows-product -B build/bench-product-new -DCMAKE_EXE_LINKER_FLAGS="-Wl,-Map=$root/build/bench-product-new/tavrin.map" >/dev/null
  cmake --build build/bench-product-new --target tavrin -j"$jobs" >/dev/null
  old=build/bench-product-old/src/tavrin.exe
  new=build/bench-product-new/src/tavrin.exe
  x86_64-w64-mingw32-strip -o build/bench-product-old/tavrin-stripped.exe "$old"
  printf 'before: %s bytes (%s bytes stripped)\nafter:  %s bytes\n' "$(stat -c %s "$old")" \
    "$(stat -c %s build/bench-product-old/tavrin-stripped.exe)" "$(stat -c %s "$new")"
  x86_64-w64-mingw32-objdump -p "$new" | grep 'DLL Name'
  # Where the bytes come from, from the linker's map of the objects it took.
  python3 scripts/lib/size_map.py build/bench-product-new/tavrin.map 12
  # The 1.5 MiB target, printed as a verdict.
  cmake -DEXE="$new" -DOBJDUMP=x86_64-w64-mingw32-objdump -DMAX_BYTES=1572864 -P tests/product_check.cmake 2>&1 |
    grep -E 'bytes|DLL' || true
fi

# ---------------------------------------------------------------------------------------------
section "Idle agent (POSIX, recording tray kit): wake-ups per minute, resident memory, start to the icon"
# A minute's window; the backend double runs in a child process, so its threads count in neither.
cmake --build build/bench-posix --target agent_bench -j"$jobs" >/dev/null
build/bench-posix/tests/agent_bench "${TAVRIN_BENCH_IDLE_SECONDS:-60}" 2>/dev/null
section "New connections per 100 status requests, median request time (POSIX)"
cmake --build build/bench-posix --target connections_bench -j"$jobs" >/dev/null
build/bench-posix/tests/sync/connections_bench 100
build/bench-posix/tests/sync/connections_bench 10 2000
if [ "${TAVRIN_BENCH_SKIP_WINE:-0}" != 1 ]; then
  section "New connections per 100 status requests, median request time (Windows under Wine)"
  cmake --build build/bench-windows --target connections_bench -j"$jobs" >/dev/null
  bash scripts/wine-run.sh build/bench-windows/tests/sync/connections_bench.exe 100 2>/dev/null
  bash scripts/wine-run.sh build/bench-windows/tests/sync/connections_bench.exe 10 2000 2>/dev/null
fi

# ---------------------------------------------------------------------------------------------
section "Requests per agent-hour against the backend double (POSIX, intervals scaled down 60 times)"
cmake --build build/bench-posix --target requests_bench -j"$jobs" >/dev/null
build/bench-posix/tests/requests_bench 60 10 2>/dev/null
if [ "${TAVRIN_BENCH_SKIP_REALTIME:-0}" != 1 ]; then
  section "The realtime channel against the development backend: release and allow-list change to enforcement, requests per agent-hour"
  cmake --build build/bench-posix --target realtime_bench -j"$jobs" >/dev/null
  TAVRIN_REALTIME_BENCH_BIN=build/bench-posix/tests/realtime_bench bash scripts/bench_realtime.sh
fi
if [ "${TAVRIN_BENCH_SKIP_BACKEND:-0}" != 1 ]; then
  section "Sizing the backend: the agent's reads on PostgreSQL with row level security (pgbench)"
  bash scripts/bench_backend.sh 10 2
fi

#!/usr/bin/env bash
# The installer under Wine, in a throw-away prefix: a silent per-machine install with the three
# properties, the files, values, shortcut and version resource it leaves, the installed agent
# (without TAVRIN_* variables) talking to a loopback backend double with the installed settings,
# an upgrade to a newer version, and the removal. Prints how long it took.
# Settings (environment):
#   TAVRIN_MSI_BUILD   the Windows build folder whose tavrin.exe and stand-in are used (default build/windows)
#   TAVRIN_MSI_DIR     working folder (default build/msi-test); wiped at start
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${TAVRIN_MSI_BUILD:-$root/build/windows}
work=${TAVRIN_MSI_DIR:-$root/build/msi-test}
# Debian's python3, which has python3-pefile, even where another python3 comes first on PATH.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
start=$(date +%s)

for f in "$build/src/tavrin.exe" "$build/standins/powershell.exe"; do
  [ -f "$f" ] || { echo "missing $f: build the windows preset first" >&2; exit 2; }
done
version=$(sed -n 's/^project(tavrin VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)

rm -rf "$work"
mkdir -p "$work/standins"
for name in powershell ipconfig rundll32; do cp "$build/standins/powershell.exe" "$work/standins/$name.exe"; done

# The prefix and everything run in it are ours alone; no TAVRIN_* variable reaches the agent.
unset TAVRIN_BACKEND_URL TAVRIN_BACKEND_KEY TAVRIN_BASE_URL WINEDLLOVERRIDES WINEPATH DISPLAY
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all

double_pid=""
agent_pid=""
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -d "$WINEPREFIX" ] && wineserver -k 2>/dev/null || true
  [ -n "$double_pid" ] && kill "$double_pid" 2>/dev/null || true
  [ "$rc" -eq 0 ] || echo "installer test failed; files in $work" >&2
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
pass() { echo "ok: $*"; }
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1
  shift
  for _ in $(seq 1 $((limit * 5))); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  return 1
}

# Two builds of the one exe: an older version, and the project's.
bash scripts/build_msi.sh --exe "$build/src/tavrin.exe" --version 0.9.0 --out "$work/old/tavrin.msi" >/dev/null
bash scripts/build_msi.sh --exe "$build/src/tavrin.exe" --out "$work/new/tavrin.msi"
echo "MSI size: $(stat -c %s "$work/new/tavrin.msi") bytes"

"$py" tests/installer/backend_double.py "$work/requests.jsonl" "$work/port" &
double_pid=$!
wait_for 20 test -s "$work/port" || fail "the backend double did not start"
port=$(cat "$work/port")
backend="http://127.0.0.1:$port"
key="installed-public-key"
catalogue="http://127.0.0.1:$port/catalogue"

wine wineboot -i >/dev/null 2>&1
drive="$WINEPREFIX/drive_c"
installdir="$drive/Program Files/Tavrin"
reg_value() { wine reg query 'HKLM\Software\Tavrin' /v "$1" /reg:64 2>/dev/null | tr -d '\r' | sed -n "s/^ *$1 *REG_SZ *//p"; }
uninstall_entries() {
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s /reg:64 2>/dev/null | tr -d '\r' |
    grep -c 'DisplayName *REG_SZ *Tavrin Desktop Agent$' || true
}
shortcut() { find "$drive/ProgramData" "$drive/users" -name 'Tavrin Desktop Agent.lnk' 2>/dev/null; }
our_files() { find "$drive" -iname '*tavrin*' -not -path "$drive/users/*" 2>/dev/null; }

[ -z "$(our_files)" ] || fail "a fresh prefix already holds Tavrin files"

# --- silent install with the three properties
wine msiexec /i "$(winepath -w "$work/old/tavrin.msi")" /qn /l*v "$(winepath -w "$work/install.log")" \
  BACKEND_URL="$backend" BACKEND_KEY="$key" CATALOGUE_URL="$catalogue" || fail "install failed (see $work/install.log)"
[ -f "$installdir/tavrin.exe" ] || fail "no tavrin.exe in Program Files\\Tavrin"
pass "tavrin.exe in Program Files\\Tavrin"
[ "$(reg_value BackendUrl)" = "$backend" ] || fail "BackendUrl is '$(reg_value BackendUrl)'"
[ "$(reg_value BackendKey)" = "$key" ] || fail "BackendKey is '$(reg_value BackendKey)'"
[ "$(reg_value CatalogueUrl)" = "$catalogue" ] || fail "CatalogueUrl is '$(reg_value CatalogueUrl)'"
[ "$(reg_value Version)" = 0.9.0 ] || fail "Version is '$(reg_value Version)'"
pass "HKLM\\Software\\Tavrin holds the three properties and Version 0.9.0"
event_source='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Tavrin'
event_value() { wine reg query "$event_source" /v "$1" /reg:64 2>/dev/null | tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z_]* *//p"; }
[ "$(event_value EventMessageFile)" = 'C:\Program Files\Tavrin\tavrin.exe' ] ||
  fail "the event source's EventMessageFile is '$(event_value EventMessageFile)'"
[ "$(event_value TypesSupported)" = 0x7 ] || fail "the event source's TypesSupported is '$(event_value TypesSupported)'"
pass "Event Log source Tavrin registered with tavrin.exe's messages"
[ -n "$(shortcut)" ] || fail "no Start menu shortcut"
pass "Start menu shortcut: $(shortcut | sed "s|$drive/||")"
[ "$(uninstall_entries)" = 1 ] || fail "$(uninstall_entries) entries in the uninstall list"

# --- the version resource of the installed exe
"$py" tests/installer/pe_version.py "$installdir/tavrin.exe" >"$work/version.txt"
for want in "FileVersion=$version" "ProductVersion=$version" "ProductName=Tavrin Desktop Agent" "CompanyName=Tavrin"; do
  grep -qxF "$want" "$work/version.txt" || fail "version resource lacks $want: $(tr '\n' ' ' <"$work/version.txt")"
done
pass "version resource $version"
"$py" -c 'import sys, pefile
pe = pefile.PE(sys.argv[1], fast_load=True)
pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
sys.exit(0 if any(e.id == pefile.RESOURCE_TYPE["RT_MESSAGETABLE"] for e in pe.DIRECTORY_ENTRY_RESOURCE.entries) else 1)' \
  "$installdir/tavrin.exe" || fail "tavrin.exe carries no message table for the Event Log"
pass "message table for the Event Log"

# --- the installed agent with the installed settings: the catalogue refresh goes to CATALOGUE_URL,
# and a sign-in on its page goes to BACKEND_URL with BACKEND_KEY.
: >"$work/standin.log"
env WINEPATH="$(winepath -w "$work/standins")" WINEDLLOVERRIDES='ipconfig.exe,powershell.exe,rundll32.exe=n' \
  STANDIN_LOG="$(winepath -w "$work/standin.log")" \
  wine "C:\\Program Files\\Tavrin\\tavrin.exe" >"$work/agent.out" 2>&1 &
agent_pid=$!
wait_for 60 grep -q '"path": "/catalogue/' "$work/requests.jsonl" || fail "no catalogue request to CATALOGUE_URL"
pass "catalogue refreshed from CATALOGUE_URL"
page=""
for _ in $(seq 1 300); do
  page=$(grep -o 'http://127.0.0.1:17328/login?t=[A-Za-z0-9_-]*' "$work/standin.log" | head -n1 || true)
  [ -n "$page" ] && break
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.2
done
[ -n "$page" ] || fail "the agent opened no sign-in page: $(tail -n5 "$work/agent.out")"
curl -s -o /dev/null -X POST -H 'Origin: http://127.0.0.1:17328' -H 'Content-Type: application/json' \
  --data '{"email":"employee@example.com","password":"not-the-password"}' \
  "http://127.0.0.1:17328/api/login?${page#*\?}" || true
wait_for 30 grep -q "\"path\": \"/auth/v1/token?grant_type=password\", \"apikey\": \"$key\"" "$work/requests.jsonl" ||
  fail "no sign-in at BACKEND_URL with BACKEND_KEY: $(cat "$work/requests.jsonl")"
pass "sign-in sent to BACKEND_URL with BACKEND_KEY"
! grep -q 'Warning: ignoring\|Warning: failed to read HKLM' "$work/agent.out" || fail "the agent refused an installed value"
wineserver -k
wait "$agent_pid" 2>/dev/null || true
agent_pid=""

# --- a newer version over it, given only a new catalogue: one copy, the other settings kept
catalogue="http://127.0.0.1:$port/other-catalogue"
wine msiexec /i "$(winepath -w "$work/new/tavrin.msi")" /qn /l*v "$(winepath -w "$work/upgrade.log")" \
  CATALOGUE_URL="$catalogue" || fail "upgrade failed (see $work/upgrade.log)"
[ "$(uninstall_entries)" = 1 ] || fail "$(uninstall_entries) entries in the uninstall list after the upgrade"
shown=$(wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s /reg:64 2>/dev/null | tr -d '\r' |
  grep -A20 'Tavrin Desktop Agent$' | sed -n 's/^ *DisplayVersion *REG_SZ *//p' | head -n1)
[ "$shown" = "$version" ] || fail "the uninstall list shows version '$shown'"
exes=$(find "$drive" -iname tavrin.exe -not -path "$drive/users/*" | wc -l)
[ "$exes" = 1 ] || fail "$exes copies of tavrin.exe"
[ "$(reg_value BackendUrl)" = "$backend" ] && [ "$(reg_value BackendKey)" = "$key" ] &&
  [ "$(reg_value CatalogueUrl)" = "$catalogue" ] || fail "the upgrade lost the installed settings"
[ "$(reg_value Version)" = "$version" ] || fail "Version is '$(reg_value Version)' after the upgrade"
pass "upgrade to $version: one entry, one tavrin.exe, settings kept or replaced, Version $version"

# --- the older version does not go back over the newer one
if wine msiexec /i "$(winepath -w "$work/old/tavrin.msi")" /qn >/dev/null 2>&1; then fail "the older version installed"; fi
[ "$(uninstall_entries)" = 1 ] || fail "$(uninstall_entries) entries in the uninstall list after the refused downgrade"
pass "older version refused"

# --- removal: nothing left but the user's own folders
wine msiexec /x "$(winepath -w "$work/new/tavrin.msi")" /qn /l*v "$(winepath -w "$work/uninstall.log")" ||
  fail "uninstall failed (see $work/uninstall.log)"
[ "$(uninstall_entries)" = 0 ] || fail "still in the uninstall list"
if wine reg query 'HKLM\Software\Tavrin' /reg:64 >/dev/null 2>&1; then fail "HKLM\\Software\\Tavrin is still there"; fi
[ -z "$(shortcut)" ] || fail "the shortcut is still there"
if wine reg query "$event_source" /reg:64 >/dev/null 2>&1; then fail "the Event Log source is still registered"; fi
[ -z "$(our_files)" ] || fail "left behind: $(our_files | sed "s|$drive/||" | tr '\n' ' ')"
pass "removed: files, values, shortcut, uninstall entry$(find "$drive/users" -maxdepth 5 -iname tavrin -type d | grep -q . && echo '; the user folders stay')"

# --- installed without properties: Version alone marks the installation, so the employee's own
# TAVRIN_BASE_URL and TAVRIN_BACKEND_URL choose nothing (the build defaults apply).
wine msiexec /i "$(winepath -w "$work/new/tavrin.msi")" /qn || fail "install without properties failed"
[ "$(reg_value Version)" = "$version" ] || fail "Version is '$(reg_value Version)' without properties"
[ -z "$(reg_value BackendUrl)$(reg_value BackendKey)$(reg_value CatalogueUrl)" ] || fail "a value without its property"
env WINEPATH="$(winepath -w "$work/standins")" WINEDLLOVERRIDES='ipconfig.exe,powershell.exe,rundll32.exe=n' \
  STANDIN_LOG="$(winepath -w "$work/standin.log")" TAVRIN_BASE_URL="$backend/employee-catalogue" \
  TAVRIN_BACKEND_URL="$backend/employee-backend" TAVRIN_BACKEND_KEY=employee-key \
  wine "C:\\Program Files\\Tavrin\\tavrin.exe" >"$work/agent-bare.out" 2>&1 &
agent_pid=$!
# The one refresh has ended (the build default's host does not resolve) once this line is there.
wait_for 60 grep -q 'knownapps: refresh' "$work/agent-bare.out" || fail "no catalogue refresh: $(tail -n5 "$work/agent-bare.out")"
! grep -q 'employee-' "$work/requests.jsonl" || fail "the employee's environment chose an address"
pass "installed without properties: the employee's TAVRIN_* variables are ignored"
wineserver -k
wait "$agent_pid" 2>/dev/null || true
agent_pid=""
wine msiexec /x "$(winepath -w "$work/new/tavrin.msi")" /qn || fail "second uninstall failed"

echo "=== installer test took $(($(date +%s) - start)) s ==="

#!/usr/bin/env bash
# Builds the installer tavrin.msi with wixl (Debian's msitools) from installer/tavrin.wxs and a
# stripped copy of tavrin.exe. By default the exe is the windows-product build's (built here) and
# the version the project's (top-level CMakeLists.txt), written to build/msi/tavrin.msi.
# Options:
#   --exe PATH         package this tavrin.exe instead of building one
#   --version X.Y.Z    the MSI's version instead of the project's (tests build an older one)
#   --out FILE         where the MSI goes
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
exe=""
version=""
out="$root/build/msi/tavrin.msi"
while [ $# -gt 0 ]; do
  case "$1" in
    --exe) exe=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: $0 [--exe PATH] [--version X.Y.Z] [--out FILE]" >&2; exit 2 ;;
  esac
done

if [ -z "$version" ]; then
  version=$(sed -n 's/^project(tavrin VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
fi
# The installer compares major.minor.build; each part at most 255.255.65535.
if ! [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "not a version x.y.z: '$version'" >&2
  exit 2
fi

if [ -z "$exe" ]; then
  cmake --preset windows-product >/dev/null
  cmake --build --preset windows-product
  exe=$root/build/windows-product/src/tavrin.exe
fi
[ -f "$exe" ] || { echo "no tavrin.exe at $exe" >&2; exit 2; }
exe=$(realpath "$exe")

mkdir -p "$(dirname "$out")"
out=$(realpath "$out")
stage="${out%.msi}.stage"
rm -rf "$stage"
mkdir -p "$stage"
x86_64-w64-mingw32-strip -o "$stage/tavrin.exe" "$exe"

rm -f "$out"
# wixl finds the File sources relative to the working folder.
(cd "$stage" && wixl -a x64 -D Version="$version" -o "$out" "$root/installer/tavrin.wxs")

# What wixl cannot express: a registry value only when its property is set; a rebuild of the same
# version replacing the installed one (the maximum version inclusive); the properties that the
# installer's server side takes from the command line.
msibuild "$out" -q "UPDATE Component SET Condition = 'BACKEND_URL' WHERE Component = 'BackendUrlValue'"
msibuild "$out" -q "UPDATE Component SET Condition = 'BACKEND_KEY' WHERE Component = 'BackendKeyValue'"
msibuild "$out" -q "UPDATE Component SET Condition = 'CATALOGUE_URL' WHERE Component = 'CatalogueUrlValue'"
upgrade_code=$(msiinfo export "$out" Property | tr -d '\r' | sed -n 's/^UpgradeCode\t//p')
# Attributes is part of the Upgrade table's key: the row is replaced, not updated.
msibuild "$out" -q "DELETE FROM Upgrade WHERE ActionProperty = 'WIX_UPGRADE_DETECTED'"
msibuild "$out" -q "INSERT INTO Upgrade (UpgradeCode, VersionMax, Attributes, ActionProperty) VALUES ('$upgrade_code', '$version', 513, 'WIX_UPGRADE_DETECTED')"
msibuild "$out" -q "UPDATE Property SET Value = 'WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;BACKEND_URL;BACKEND_KEY;CATALOGUE_URL' WHERE Property = 'SecureCustomProperties'"
rm -rf "$stage"
echo "built: $out (version $version, $(stat -c %s "$out") bytes)"

#!/usr/bin/env bash
# Plants POSIX links in the Wine prefix's profile (Wine shows them as folders but resolves them
# elsewhere): the roaming Tavrin folder and the local data folder, then runs the data folder's
# Windows test of them and checks that nothing landed where the links lead.
# Arguments: the emulator (scripts/wine-run.sh) and the platform test program.
set -euo pipefail
emulator=$1
program=$2
: "${WINEPREFIX:?}"
# The first run creates the prefix and its profile.
"$emulator" "$program" --gtest_filter='DataFolderPath.*' >/dev/null
profile=$(find "$WINEPREFIX/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -n1)
[ -d "$profile/AppData/Roaming" ] || { echo "no profile in $WINEPREFIX" >&2; exit 1; }
targets="$WINEPREFIX/drive_c/planted"
restore() {
  if [ -L "$profile/AppData/Roaming/Tavrin" ]; then rm -f "$profile/AppData/Roaming/Tavrin"; fi
  if [ -L "$profile/AppData/Local" ]; then
    rm -f "$profile/AppData/Local"
    mv "$targets/local" "$profile/AppData/Local"
  fi
  rm -rf "$targets"
}
trap restore EXIT
restore
mkdir -p "$targets/roaming"
rm -rf "$profile/AppData/Roaming/Tavrin"
ln -s "$targets/roaming" "$profile/AppData/Roaming/Tavrin"
mv "$profile/AppData/Local" "$targets/local"
ln -s "$targets/local" "$profile/AppData/Local"
rm -rf "$targets/local/Tavrin"
TAVRIN_PLANTED_TARGETS=1 "$emulator" "$program" --gtest_filter='PlantedLink.*'
left=$(find "$targets/roaming" -mindepth 1; find "$targets/local" -maxdepth 1 -iname tavrin)
[ -z "$left" ] || { echo "written through a link: $left" >&2; exit 1; }
echo "nothing written through the planted links"

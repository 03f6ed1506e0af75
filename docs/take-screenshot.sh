#!/usr/bin/env bash
# Takes docs/failure-dialog.png: the dialog that dist/Mevane.exe shows when
# it was taken out of the ZIP alone (as when a player double-clicks it inside
# the ZIP without extracting), drawn by Wine in a virtual desktop on a
# virtual X display.
#   docs/take-screenshot.sh        (after ./build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages xvfb imagemagick xdotool wine64
[ -f dist/Mevane.exe ] || ./build.sh

export WINEPREFIX=$PWD/build/wine-prefix-screenshot
run=scripts/wine-run
"$run" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d x11 /f >/dev/null 2>&1

# Where Explorer puts a file run from inside a ZIP: alone, without lecteur.
temp="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/Temp/Temp1_Mevane.zip"
rm -rf "$temp"
mkdir -p "$temp"
cp dist/Mevane.exe "$temp/"

display=:93
Xvfb "$display" -screen 0 1000x420x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; /usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
export DISPLAY=$display
sleep 1

"$run" explorer /desktop=mevane,1000x420 \
  "C:\\users\\$(id -un)\\AppData\\Local\\Temp\\Temp1_Mevane.zip\\Mevane.exe" >/dev/null 2>&1 &
for _ in $(seq 100); do
  xdotool search --name '^Mévane$' >/dev/null 2>&1 && break
  sleep 0.2
done
sleep 2  # let it finish drawing
# The whole virtual screen, then the desktop around the dialog trimmed away.
import -window root "$WINEPREFIX/screen.png"
convert "$WINEPREFIX/screen.png" -fuzz 3% -trim +repage -strip docs/failure-dialog.png
echo "Wrote docs/failure-dialog.png"

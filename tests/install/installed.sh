#!/usr/bin/env bash
# Installs the build into a staging folder and checks what a desktop gets:
# the programs resolve the installed library, the library and its header
# build a client through pkg-config, the udev rule hands the transmitter to
# the seat's user only, and the menu entry and icon are where desktops look.
#
#   installed.sh BUILD_DIR VERSION VENDOR:PRODUCT "PROGRAM..." [CLIENT_CFLAGS]
set -euo pipefail
build=$1
version=$2
usb_id=$3
read -ra programs <<<"$4"
client_flags=${5:-}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=elf.sh
source "$(dirname "$0")/elf.sh"

cmake --install "$build" --prefix "$stage/usr" >/dev/null
cd "$stage/usr"

for program in "${programs[@]}"; do
  [[ -x bin/$program ]] || fail "bin/$program not installed"
done
pcfile=$(find . -path '*/pkgconfig/OrvaneLink.pc')
[[ -n $pcfile ]] || fail "no OrvaneLink.pc"
libdir=$(dirname "$(dirname "$pcfile")")
[[ -f $libdir/libOrvaneLink.so.$version && -L $libdir/libOrvaneLink.so.${version%%.*} && -L $libdir/libOrvaneLink.so ]] ||
  fail "library or its SONAME links missing in $libdir"

# The installed programs that load the library load the installed one, not
# the build's; the panel is one of them.
[[ " ${programs[*]} " != *" OrvanePanel "* ]] || needs_library bin/OrvanePanel ||
  fail "bin/OrvanePanel does not load libOrvaneLink"
for program in "${programs[@]}"; do
  needs_library "bin/$program" || continue
  resolved=$(resolved_library "bin/$program")
  [[ -n $resolved && $(realpath "$resolved") == $(realpath "$libdir/libOrvaneLink.so.$version") ]] ||
    fail "bin/$program resolves libOrvaneLink to '$resolved'"
done

# A client builds and links against the staged library through pkg-config.
cat >"$stage/client.c" <<'C'
#include <OrvaneLink.h>
int main(void) { (void)OpenUSB(); CloseUSB(); return 0; }
C
flags=$(PKG_CONFIG_PATH=$stage/usr/$(dirname "$pcfile") pkg-config --cflags --libs OrvaneLink)
# shellcheck disable=SC2086
${CC:-cc} $client_flags "$stage/client.c" -o "$stage/client" $flags || fail "a client does not build with: $flags"
LD_LIBRARY_PATH=$stage/usr/$libdir "$stage/client" || fail "the client does not run"

rule=lib/udev/rules.d/70-orvane.rules
[[ -f $rule ]] || fail "no udev rule"
grep -q "ATTR{idVendor}==\"${usb_id%:*}\", ATTR{idProduct}==\"${usb_id#*:}\".*TAG+=\"uaccess\"" "$rule" ||
  fail "the udev rule does not give $usb_id to the seat"
! grep -q 'MODE=' "$rule" || fail "the udev rule sets a mode"

if [[ " ${programs[*]} " != *" OrvanePanel "* ]]; then
  echo "installed tree is complete"
  exit 0
fi
desktop=share/applications/orvane-panel.desktop
grep -qx 'Exec=OrvanePanel' "$desktop" || fail "desktop entry does not start OrvanePanel"
grep -qx 'Icon=orvane' "$desktop" || fail "desktop entry names another icon"
desktop-file-validate "$desktop" || fail "desktop entry is not valid"
[[ $(file -b share/icons/hicolor/32x32/apps/orvane.png) == "PNG image data, 32 x 32,"* ]] ||
  fail "icon is not a 32 x 32 PNG"
echo "installed tree is complete"

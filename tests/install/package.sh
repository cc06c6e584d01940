#!/usr/bin/env bash
# Builds the Debian package and checks its contents and dependencies: the
# programs, the library with its SONAME link, the udev rule, and the shared
# libraries and tools they need at run time.
#
#   package.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null) ||
  fail "cpack could not build the package"
deb=$(find "$work" -maxdepth 1 -name 'orvane_*.deb')
[[ -n $deb ]] || fail "no orvane_*.deb"

depends=$(dpkg-deb -f "$deb" Depends)
for needed in libusb-1.0-0 libqt6widgets6 umockdev; do
  grep -q "\b$needed\b" <<<"$depends" || fail "Depends lacks $needed: $depends"
done

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/OrvanePanel ./usr/bin/orvane-emulate ./usr/bin/orvane \
            ./usr/include/OrvaneLink.h ./usr/lib/udev/rules.d/70-orvane.rules \
            ./usr/share/applications/orvane-panel.desktop; do
  grep -qx "$path" <<<"$contents" || fail "package lacks $path"
done
grep -q '/libOrvaneLink\.so\.1$' <<<"$contents" || fail "package lacks the SONAME link"

# Unpacked anywhere, the packaged panel finds the packaged library.
dpkg-deb -x "$deb" "$work/root"
resolved=$(ldd "$work/root/usr/bin/OrvanePanel" | awk '/libOrvaneLink/ {print $3}')
[[ $resolved == "$work/root/usr/"* ]] || fail "packaged OrvanePanel resolves libOrvaneLink to '$resolved'"
echo "package $(basename "$deb") is complete"

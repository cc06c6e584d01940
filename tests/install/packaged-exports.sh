#!/usr/bin/env bash
# The library as the package installs it (stripped) still exports exactly
# the three functions; NM is the target's nm in a cross build.
#
#   packaged-exports.sh PACKAGES_DIR VERSION ARCH LIBDIR NM
set -euo pipefail
debs=$1 version=$2 arch=$3 libdir=$4 nm=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
deb=$debs/liborvanelink1_${version}_$arch.deb
[[ -f $deb ]] || { echo "FAIL: no $(basename "$deb")" >&2; exit 1; }
dpkg-deb -x "$deb" "$work"
"$(dirname "$0")/../link/check-exports" "$work/usr/$libdir/libOrvaneLink.so.$version" "$nm"
echo "the packaged library exports OpenUSB, Orvane and CloseUSB alone"

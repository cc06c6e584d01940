#!/usr/bin/env bash
# Builds the Debian packages once, into a folder of their own, for the tests
# that check them.
#
#   build-packages.sh BUILD_DIR PACKAGES_DIR
set -euo pipefail
build=$(realpath "$1")
packages=$2
rm -rf "$packages"
mkdir -p "$packages"
cd "$packages"
cpack -G DEB --config "$build/CPackConfig.cmake" >cpack.log 2>&1 ||
  { cat cpack.log >&2; echo "FAIL: cpack could not build the packages" >&2; exit 1; }

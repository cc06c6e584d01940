# Debian arm64 (64-bit Raspberry Pi OS and Debian on a Raspberry Pi 3, 4, 5):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/arm64.cmake ...   (tools/cross-build arm64 does it all)
set(ORVANE_DEBIAN_ARCH arm64)
set(ORVANE_GNU_TYPE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

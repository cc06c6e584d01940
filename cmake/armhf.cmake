# Debian armhf (32-bit Raspberry Pi OS on a Raspberry Pi 2 and later):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake ...   (tools/cross-build armhf does it all)
set(ORVANE_DEBIAN_ARCH armhf)
set(ORVANE_GNU_TYPE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# GCC 12 at -O3 sees overlapping copies in std::string concatenation on
# 32-bit ARM that cannot happen (GCC bug 105329); a warning, not an error.
set(CMAKE_CXX_FLAGS_INIT "-Wno-error=restrict")

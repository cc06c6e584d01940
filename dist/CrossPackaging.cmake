# Read by cpack in a cross build: dpkg-shlibdeps works out the packages'
# dependencies from the target's libraries (their :<arch> packages) and with
# the target's objdump when it is told the host architecture.
set(ENV{DEB_HOST_ARCH} "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")

# A cross build on Debian's multiarch: the cross compiler from
# crossbuild-essential-<arch>, the target's libraries installed beside the
# build machine's as <package>:<arch>, no sysroot. Included by the toolchain
# files beside it, which set ORVANE_DEBIAN_ARCH, ORVANE_GNU_TYPE and
# CMAKE_SYSTEM_PROCESSOR first; tools/cross-build installs what they name.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ORVANE_GNU_TYPE}-gcc)
set(CMAKE_CXX_COMPILER ${ORVANE_GNU_TYPE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ORVANE_GNU_TYPE})

# No sysroot: CMake finds the target's libraries and their CMake files in the
# multiarch folders (lib/<triplet>) that CMAKE_LIBRARY_ARCHITECTURE names;
# the programs it finds (moc, uic, rcc, the broker the tests start) are the
# build machine's.

# pkg-config reads the target's .pc files only. ORVANE_CROSS_UNPACKED is a
# folder where tools/cross-build unpacked the target's packages that Debian
# does not mark Multi-Arch (umockdev's), so that they need not replace the
# build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${ORVANE_GNU_TYPE}/pkgconfig:/usr/share/pkgconfig")
if(ORVANE_CROSS_UNPACKED)
  set(ENV{PKG_CONFIG_PATH} "${ORVANE_CROSS_UNPACKED}/usr/lib/${ORVANE_GNU_TYPE}/pkgconfig")
endif()

# Qt's target libraries, with the build machine's Qt for its tools.
set(QT_HOST_PATH /usr)

# The tests' programs run under qemu-user; programs they start run through
# binfmt_misc, which tools/cross-build enables.
find_program(ORVANE_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR}-static)
if(ORVANE_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVANE_QEMU})
endif()

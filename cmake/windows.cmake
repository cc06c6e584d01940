# Windows, cross-built with Debian's mingw-w64 (its -posix compilers: the
# win32 thread model has no std::thread or std::mutex). Included by the
# toolchain files beside it, which set ORVANE_MINGW_TYPE and
# CMAKE_SYSTEM_PROCESSOR first; tools/cross-build windows installs the
# compilers and builds libusb for the target.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${ORVANE_MINGW_TYPE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVANE_MINGW_TYPE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVANE_MINGW_TYPE}-windres)
set(CMAKE_DLLTOOL ${ORVANE_MINGW_TYPE}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${ORVANE_MINGW_TYPE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libusb comes from ORVANE_LIBUSB_PREFIX: a folder with include/, lib/ and
# bin/ for the target, as its own build or MSYS2 leaves it. --define-prefix
# makes its .pc file speak of that folder, wherever it was built for.
if(ORVANE_LIBUSB_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${ORVANE_LIBUSB_PREFIX}/lib/pkgconfig")
  list(APPEND CMAKE_FIND_ROOT_PATH ${ORVANE_LIBUSB_PREFIX})
endif()
set(PKG_CONFIG_ARGN --define-prefix)

# The tests' Windows programs run under wine.
find_program(ORVANE_WINE wine)
if(ORVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVANE_WINE})
endif()

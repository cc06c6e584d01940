# 32-bit Windows (i686), the architecture of programs that load OrvaneLink.dll
# by name:  cmake --toolchain cmake/win32.cmake ...  (tools/cross-build win32 does it all)
set(ORVANE_MINGW_TYPE i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/windows.cmake)

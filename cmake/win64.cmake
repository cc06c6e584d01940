# 64-bit Windows (x86_64):  cmake --toolchain cmake/win64.cmake ...
# (tools/cross-build win64 does it all)
set(ORVANE_MINGW_TYPE x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
include(${CMAKE_CURRENT_LIST_DIR}/windows.cmake)

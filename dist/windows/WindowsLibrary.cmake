# OrvaneLink.dll, included from link/CMakeLists.txt in a Windows build.
#
# Exactly three exports, named as 32-bit callers bind them: undecorated, and
# __stdcall on i686 (the .def names them with their argument bytes, which
# --kill-at strips from the exported names). No mingw runtime DLL is needed:
# libgcc, libstdc++ and winpthread are linked in; libusb-1.0.dll stays a DLL
# of its own (LGPL).
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(ORVANE_STDCALL_NONE "@0")
  set(ORVANE_STDCALL_TWO_BYTES "@8")  # two arguments, each pushed as 4 bytes
else()
  set(ORVANE_STDCALL_NONE "")
  set(ORVANE_STDCALL_TWO_BYTES "")
endif()
set(ORVANE_LINK_DEF ${CMAKE_CURRENT_BINARY_DIR}/OrvaneLink.def)
configure_file(${PROJECT_SOURCE_DIR}/dist/windows/OrvaneLink.def.in ${ORVANE_LINK_DEF} @ONLY)

# The version resource, from the project's version.
set(ORVANE_RC_FILE_DESCRIPTION "Orvane transmitter link library")
set(ORVANE_RC_ORIGINAL_NAME "OrvaneLink.dll")
set(ORVANE_RC_FILE_TYPE "VFT_DLL")
configure_file(${PROJECT_SOURCE_DIR}/dist/windows/version.rc.in OrvaneLink.rc @ONLY)

target_sources(OrvaneLink PRIVATE DllMain.cpp ${ORVANE_LINK_DEF} ${CMAKE_CURRENT_BINARY_DIR}/OrvaneLink.rc)
target_include_directories(OrvaneLink PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:include>)
target_link_libraries(OrvaneLink PRIVATE OrvaneTransmitter PkgConfig::LIBUSB)
set_target_properties(OrvaneLink PROPERTIES
  PREFIX ""
  # ld's own import library defines _OpenUSB, not _OpenUSB@0: it stays in the
  # build folder; the shipped one comes from dlltool below.
  IMPORT_PREFIX "ld-"
  PUBLIC_HEADER include/OrvaneLink.h)
target_link_options(OrvaneLink PRIVATE -static -Wl,--kill-at -Wl,--no-undefined $<$<CONFIG:Release>:-s>)
orvane_strict(OrvaneLink)

# The import library other compilers link against, from the .def: -k makes
# _OpenUSB@0 (what a caller compiled against the header asks for) import the
# export OpenUSB.
set(ORVANE_LINK_IMPORT_LIBRARY ${CMAKE_CURRENT_BINARY_DIR}/OrvaneLink.lib)
add_custom_command(OUTPUT ${ORVANE_LINK_IMPORT_LIBRARY}
  COMMAND ${CMAKE_DLLTOOL} -k -d ${ORVANE_LINK_DEF} -D OrvaneLink.dll -l ${ORVANE_LINK_IMPORT_LIBRARY}
  DEPENDS ${ORVANE_LINK_DEF}
  COMMENT "Import library OrvaneLink.lib")
add_custom_target(OrvaneLinkImportLibrary ALL DEPENDS ${ORVANE_LINK_IMPORT_LIBRARY})

install(TARGETS OrvaneLink
  RUNTIME DESTINATION . COMPONENT windows
  LIBRARY DESTINATION . COMPONENT windows
  ARCHIVE DESTINATION build-only EXCLUDE_FROM_ALL
  PUBLIC_HEADER DESTINATION . COMPONENT windows)
install(FILES ${ORVANE_LINK_DEF} ${ORVANE_LINK_IMPORT_LIBRARY} DESTINATION . COMPONENT windows)

# orvane.exe, included from orvane/CMakeLists.txt in a Windows build. It needs
# the C++ face (port paths, the causes of a failure), which the DLL does not
# export: it links the library's code statically, from the same sources.
set(ORVANE_RC_FILE_DESCRIPTION "Orvane command-line sender")
set(ORVANE_RC_ORIGINAL_NAME "orvane.exe")
set(ORVANE_RC_FILE_TYPE "VFT_APP")
configure_file(${PROJECT_SOURCE_DIR}/dist/windows/version.rc.in orvane.rc @ONLY)
target_sources(orvane PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/orvane.rc)
target_link_options(orvane PRIVATE -static $<$<CONFIG:Release>:-s>)
install(TARGETS orvane RUNTIME DESTINATION . COMPONENT windows)

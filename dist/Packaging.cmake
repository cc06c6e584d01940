# The Debian packages, one per install COMPONENT: cpack -G DEB in the build
# folder makes all of them. Each install() names its component; a component
# becomes a package here.
#
#   component    package             what
#   library      liborvanelink1      the shared library (SONAME files) and the udev rule
#   development  liborvanelink-dev   header, pkg-config file, the unversioned link
#   programs     orvane              OrvanePanel, orvane, desktop entry, icon, man page
#   emulator     orvane-emulator     orvane-emulate (the only one that needs umockdev)
#   orvaned      orvaned             the MQTT daemon, its unit, system user and udev rule
#
# A new package: give its install() calls a component, add the component to
# CPACK_COMPONENTS_ALL below and a block of its own at the end of this file.

set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VENDOR "Orvane")
set(CPACK_PACKAGE_CONTACT "${ORVANE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/CompressManPages.cmake)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs' own library is found in the build while their dependencies are
# worked out; the package that holds it is named by the component's DEPENDS.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/link)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# A cross build (cmake/<arch>.cmake) makes the target's packages: their
# architecture, and dpkg-shlibdeps told to read the target's libraries.
if(ORVANE_DEBIAN_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ORVANE_DEBIAN_ARCH})
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CrossPackaging.cmake)
endif()

set(CPACK_COMPONENTS_ALL library development programs)
if(ORVANE_BUILD_EMULATOR)
  list(APPEND CPACK_COMPONENTS_ALL emulator)
endif()
if(ORVANE_BUILD_DAEMON)
  list(APPEND CPACK_COMPONENTS_ALL orvaned)
endif()

# liborvanelink1
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME liborvanelink1)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# dpkg runs ldconfig through the trigger; the scripts tell udev of the rule.
# (With scripts of its own, the package gets none from CPack, which would
# call ldconfig itself.)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/liborvanelink1/triggers
  ${CMAKE_CURRENT_LIST_DIR}/liborvanelink1/postinst
  ${CMAKE_CURRENT_LIST_DIR}/liborvanelink1/postrm)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A shlibs file, so that packages built on the library get the right
# dependency. CPack sets this for all packages at once; the library's is the
# only one that holds a shared library.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
  "Link library for the Orvane USB radio transmitter
OrvaneLink finds the Orvane USB radio transmitter, sends it 8-byte commands
that switch the outputs S1-S4 of remote receiver boards, and reads its
acknowledgements. It is built on libusb-1.0.

This package also holds the udev rule that gives the user at the seat
access to the transmitter.")

# liborvanelink-dev
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME liborvanelink-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library)
# OrvaneLink.pc names libusb-1.0 for static links.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libusb-1.0-0-dev")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "Link library for the Orvane USB radio transmitter - development files
The header OrvaneLink.h, the pkg-config file OrvaneLink.pc and the link
libOrvaneLink.so, for building programs that drive the Orvane USB radio
transmitter through OrvaneLink.")

# orvane
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME orvane)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION electronics)
set(CPACK_COMPONENT_PROGRAMS_DEPENDS library)
# The window is laid out for Liberation Sans in place of "MS Sans Serif".
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "fonts-liberation2")
set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION
  "Switch remote receiver boards through the Orvane USB radio transmitter
The operator's window OrvanePanel picks one of 32 receiver boards, ticks
which of its outputs S1-S4 are on, and sends the command through the Orvane
USB radio transmitter. The command line program orvane sends the same
commands from scripts, cron jobs and home-automation tools.")

# orvane-emulator
set(CPACK_DEBIAN_EMULATOR_PACKAGE_NAME orvane-emulator)
set(CPACK_DEBIAN_EMULATOR_PACKAGE_SECTION devel)
# orvane-emulate loads umockdev's preload library, which no link names.
set(CPACK_DEBIAN_EMULATOR_PACKAGE_DEPENDS "umockdev")
set(CPACK_COMPONENT_EMULATOR_DESCRIPTION
  "Emulated Orvane USB radio transmitter
orvane-emulate runs any program with an emulated Orvane USB radio
transmitter attached, below libusb, and logs every command frame it
receives. For trying and testing programs without the device.")

# orvaned
set(CPACK_DEBIAN_ORVANED_PACKAGE_NAME orvaned)
set(CPACK_DEBIAN_ORVANED_PACKAGE_SECTION net)
# The library package brings the device's ids to udev and the seat's rule;
# the libraries the daemon is linked with come through shlibdeps. postinst
# makes the system user with systemd-sysusers.
set(CPACK_COMPONENT_ORVANED_DEPENDS library)
set(CPACK_DEBIAN_ORVANED_PACKAGE_DEPENDS "systemd | systemd-sysusers")
set(CPACK_DEBIAN_ORVANED_PACKAGE_RECOMMENDS "mosquitto")
set(CPACK_DEBIAN_ORVANED_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/dist/orvaned/postinst
  ${PROJECT_SOURCE_DIR}/dist/orvaned/prerm
  ${PROJECT_SOURCE_DIR}/dist/orvaned/postrm)
set(CPACK_DEBIAN_ORVANED_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_ORVANED_DESCRIPTION
  "Orvane USB radio transmitter on MQTT, for home automation
orvaned owns the Orvane USB radio transmitter and serves its receiver boards
on an MQTT broker: any number of clients on any machine (Home Assistant,
openHAB, Node-RED, scripts) switch the outputs S1-S4 through it. States are
published once the transmitter acknowledged them, kept across restarts, and
announced to Home Assistant by MQTT discovery.

The package runs it as the system user orvane (systemd unit orvaned.service)
and gives that user's group access to the transmitter.")

# More packages go here, each a block like those above, its component added
# to CPACK_COMPONENTS_ALL.

# Every package's documentation folder: the copyright file and the changelog
# (compressed by CompressManPages.cmake), and lintian's overrides where a
# package has some (dist/<package>/lintian-overrides, each with its reason).
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${PROJECT_BINARY_DIR}/dist/changelog @ONLY)
# The licence's text comes from LICENSE, below its copyright line, in the
# copyright file's form: each line indented, an empty one written " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE ORVANE_LICENSE_TEXT)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
string(REGEX REPLACE "^.*\nCopyright [^\n]*\n" "" ORVANE_LICENSE_TEXT "${ORVANE_LICENSE_TEXT}")
string(STRIP "${ORVANE_LICENSE_TEXT}" ORVANE_LICENSE_TEXT)
string(REPLACE "\n\n" "\n.\n" ORVANE_LICENSE_TEXT "${ORVANE_LICENSE_TEXT}")
string(REPLACE "\n" "\n " ORVANE_LICENSE_TEXT " ${ORVANE_LICENSE_TEXT}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${PROJECT_BINARY_DIR}/dist/copyright @ONLY)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${PROJECT_BINARY_DIR}/dist/copyright ${PROJECT_BINARY_DIR}/dist/changelog
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  set(overrides ${CMAKE_CURRENT_LIST_DIR}/${package}/lintian-overrides)
  if(EXISTS ${overrides})
    install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
      RENAME ${package} COMPONENT ${component})
  endif()
endforeach()

include(CPack)

#!/usr/bin/env bash
# The wine prefix of one test run, with UsbDk's service registered (libusb
# checks for it before it loads UsbDkHelper.dll) and the tests' stand-in for
# UsbDkHelper.dll in its system folder.
#   wine-prefix.sh setup PREFIX win32|win64 STANDIN_DLL
#   wine-prefix.sh stop PREFIX win32|win64
set -euo pipefail
action=$1
export WINEPREFIX=$2 WINEARCH=$3 WINEDEBUG=-all
# No Mono or Gecko installers: the tests run console programs only.
export WINEDLLOVERRIDES="mscoree,mshtml="
system=$WINEPREFIX/drive_c/windows/system32

case $action in
setup)
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
  started=$SECONDS
  # Through `wine`, not Debian's wineboot wrapper, which calls its own choice
  # of loader: ./test may put a wine of its own first on PATH.
  wine wineboot --init >/dev/null 2>&1
  wine sc create UsbDk type= kernel start= demand binpath= 'C:\windows\system32\drivers\UsbDk.sys' >/dev/null
  install -m 644 "$4" "$system/UsbDkHelper.dll"
  # Until the first boot's services have ended, the service manager may not
  # answer libusb's check for UsbDk.
  wineserver -w
  echo "wine prefix $WINEPREFIX ($WINEARCH) ready in $((SECONDS - started)) s"
  ;;
stop)
  wineserver -k 2>/dev/null || true
  ;;
*)
  echo "wine-prefix.sh: setup or stop" >&2
  exit 2
  ;;
esac

#!/usr/bin/env bash
# The window's tests run on a screen: an Xvfb of their own, and a wine prefix
# of their own whose desktop is on it (a prefix's desktop takes the display
# of the first program started; the other Windows tests start theirs with
# none). UsbDk and the stand-in are set up as in wine-prefix.sh.
#   panel-prefix.sh setup PREFIX win32|win64 STANDIN_DLL
#   panel-prefix.sh stop PREFIX win32|win64
# setup leaves the display's number in PREFIX.display, for panel.sh.
set -euo pipefail
action=$1 prefix=$2 arch=$3

stop() {
  WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  if [[ -f $prefix.xvfb ]]; then
    kill "$(<"$prefix.xvfb")" 2>/dev/null || true
    rm -f "$prefix.xvfb"
  fi
}

case $action in
setup)
  stop
  # -displayfd: Xvfb takes a free display and says which once it listens.
  number_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$number_file" >/dev/null 2>&1 &
  echo $! >"$prefix.xvfb"
  for _ in $(seq 600); do [[ -s $number_file ]] && break; sleep 0.1; done
  [[ -s $number_file ]] || { echo "Xvfb did not start"; stop; exit 1; }
  echo ":$(tr -d '\n' <"$number_file")" >"$prefix.display"
  rm -f "$number_file"
  DISPLAY=$(<"$prefix.display") bash "$(dirname "$0")/wine-prefix.sh" setup "$prefix" "$arch" "$4"
  echo "on display $(<"$prefix.display")"
  ;;
stop) stop ;;
*) echo "panel-prefix.sh: setup or stop" >&2; exit 2 ;;
esac

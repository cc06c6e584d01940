#!/usr/bin/env bash
# OrvanePanel.exe under wine on Xvfb, on the stand-in transmitter, driven by
# panel-operator.exe through the keyboard (one road of it per case); then
# the frames the stand-in took, and when the transmitter was taken and
# released.
#   panel.sh PREFIX STAGE CASE
set -uo pipefail
prefix=$1 stage=$2 case=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all ORVANE_USB_BACKEND=usbdk
export DISPLAY=$(<"$prefix.display")
windows_path() { echo "Z:${1//\//\\}"; }
export ORVANE_STANDIN_CONTROL=$(windows_path "$work/control") ORVANE_STANDIN_LOG=$(windows_path "$work/frames")
export ORVANE_STANDIN_EVENTS=$(windows_path "$work/events")
touch "$work/frames" "$work/events"

case $case in
send) control=ack frames="4E 03 00 00 00 00 00 00" ;;
refused) control=nak frames="C2 03 03 00 00 00 00 00" ;;
absent) control=absent frames="" ;;
*) echo "panel.sh: no case $case"; exit 2 ;;
esac
echo "$control" >"$work/control"

(cd "$stage" && wine panel-operator.exe OrvanePanel.exe "$case")
status=$?

failures=0
fail() { echo "FAIL [$case]: $*"; failures=$((failures + 1)); }
((status == 0)) || fail "panel-operator exited with $status"
found=$(tr -d '\r' <"$work/frames")
[[ $found == "$frames" ]] || fail "frames \"$found\", expected \"$frames\""
events=$(tr -d '\r' <"$work/events" | uniq | tr '\n' ',')
echo "the transmitter: ${events:-never taken}"
case $case in
# "&Quitter": CloseUSB releases it while the program still runs.
send) [[ $events == "open,close," ]] || fail "taken and released \"$events\", expected \"open,close,\"" ;;
# The close box: no CloseUSB; whatever is still open goes as the process ends.
refused) [[ $events == open,* && $events != *",close,"* ]] ||
  fail "taken and released \"$events\": released while running, without \"&Quitter\"" ;;
absent) [[ -z $events ]] || fail "a transmitter taken: \"$events\"" ;;
esac
((failures == 0))

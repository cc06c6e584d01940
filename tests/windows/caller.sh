#!/usr/bin/env bash
# OrvaneLink.dll as the window program calls it (link-caller, beside it in
# the stage folder), on the stand-in transmitter through libusb's UsbDk
# backend: acknowledged, refused, unplugged while open, plugged back, and a
# silent transmitter; the frames the stand-in took, carry-over included.
#   caller.sh PREFIX STAGE
set -uo pipefail
prefix=$1 stage=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all ORVANE_USB_BACKEND=usbdk
export ORVANE_STANDIN_CONTROL=Z:${work//\//\\}\\control ORVANE_STANDIN_LOG=Z:${work//\//\\}\\log
echo "ack reply=00001122334455" >"$work/control"

# Bytes 3 to 7 of each command are what the last reply (or the last command
# built over it) left in the DLL's one buffer: zeros at first, then 11..55
# from the acknowledgements, then AA BB CC DD from the refusal, kept over a
# failed write and a close, then zeros from a plain acknowledgement. A write
# to an unplugged transmitter, and one after CloseUSB, reach nothing.
(cd "$stage" && wine link-caller.exe \
  close open=1 send:7:9=1 send:32:15=1 \
  control:nak,reply=000000AABBCCDD send:1:1=0 \
  control:unplugged send:1:1=0 close open=0 close \
  control:ack open=1 open=1 send:5:12=1 \
  control:silent send:5:12=0 \
  close send:1:1=0 close close)
status=$?

# FreeLibrary with the connection still open: the unload closes it, and must
# not wait on libusb's thread under the loader lock (a deadlock, caught here
# by a generous guard rather than a hung test).
echo ack >"$work/control"
(cd "$stage" && timeout 120 wine link-caller.exe open=1 send:3:1=1)
unloaded=$?
if ((unloaded == 124)); then
  echo "FAILED: unloading OrvaneLink.dll with the connection open did not return"
  status=1
elif ((unloaded != 0)); then
  status=1
fi

# Linked against OrvaneLink.lib instead of loading by name: board 7, S1 and S4.
(cd "$stage" && wine import-caller.exe)
imported=$?
((imported == 0)) || { echo "FAILED: import-caller exited with $imported, expected 0"; status=1; }

expected=$work/expected
cat >"$expected" <<'FRAMES'
4E 03 00 00 00 00 00 00
C0 03 03 11 22 33 44 55
42 00 00 11 22 33 44 55
0A 03 03 00 AA BB CC DD
0A 03 03 00 00 00 00 00
46 00 00 00 00 00 00 00
4E 03 00 00 00 00 00 00
FRAMES
tr -d '\r' <"$work/log" | diff -u --label expected --label "frames the stand-in took" "$expected" - ||
  status=1
exit "$status"

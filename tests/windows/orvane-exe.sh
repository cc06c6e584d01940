#!/usr/bin/env bash
# orvane.exe under wine, on the stand-in transmitter through libusb's UsbDk
# backend: its exit status, output and the frames the stand-in took. Where a
# case has a Linux counterpart, the Linux build's orvane on orvane-emulate
# runs the same command and everything must be equal: exit status, standard
# output and the frames, byte for byte (bytes 3 to 7 carried over included).
#
#   orvane-exe.sh PREFIX STAGE CASE LINUX_BUILD
#
# LINUX_BUILD holds orvane/orvane and orvane-emulate/orvane-emulate.
set -uo pipefail
prefix=$1 stage=$2 case=$3 linux=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all ORVANE_USB_BACKEND=usbdk
windows_path() { echo "Z:${1//\//\\}"; }
export ORVANE_STANDIN_CONTROL=$(windows_path "$work/control")
export ORVANE_STANDIN_LOG=$(windows_path "$work/windows.log")

failures=0
fail() {
  echo "FAIL [$case]: $*"
  failures=$((failures + 1))
}

# windows CONTROL ORVANE-ARG...: orvane.exe with the stand-in set to CONTROL.
# Leaves $status and $work/out, $work/err (line ends as on Linux), $work/frames.
windows() {
  echo "$1" >"$work/control"
  shift
  rm -f "$work/windows.log"
  (cd "$stage" && wine orvane.exe "$@") >"$work/out.raw" 2>"$work/err.raw"
  status=$?
  tr -d '\r' <"$work/out.raw" >"$work/out"
  tr -d '\r' <"$work/err.raw" >"$work/err"
  tr -d '\r' <"$work/windows.log" >"$work/frames" 2>/dev/null || : >"$work/frames"
  echo "orvane.exe $* -> $status"
  sed 's/^/  stdout: /' "$work/out"
  sed 's/^/  stderr: /' "$work/err"
}

# The emulator's options for the stand-in's control words.
emulator_options() {
  local word
  for word in $1; do
    case $word in
      ack) ;;
      nak | silent | absent) echo "--$word" ;;
      reply=*) echo "--reply"; echo "${word#reply=}" ;;
    esac
  done
}

# linux CONTROL ORVANE-ARG...: the Linux build on the emulated transmitter.
# Leaves $linux_status and $work/linux.out, $work/linux.frames.
linux() {
  local emulator=$linux/orvane-emulate/orvane-emulate orvane=$linux/orvane/orvane
  if [[ -z $linux || ! -x $emulator || ! -x $orvane ]]; then
    fail "no Linux build to compare with (give one with orvane and orvane-emulate:" \
         "-DORVANE_LINUX_REFERENCE=DIR; ./test --arch windows does)"
    return 1
  fi
  local options
  mapfile -t options < <(emulator_options "$1")
  shift
  rm -f "$work/linux.log"
  "$emulator" --log "$work/linux.log" "${options[@]}" -- "$orvane" "$@" \
    >"$work/linux.out" 2>/dev/null
  linux_status=$?
  # Frames only: the emulator's lines go on with the frame decoded.
  cut -c1-23 "$work/linux.log" >"$work/linux.frames" 2>/dev/null || : >"$work/linux.frames"
}

# same CONTROL ORVANE-ARG...: both builds, and everything equal.
same() {
  windows "$@"
  linux "$@" || return
  [[ $status == "$linux_status" ]] || fail "exit status $status, the Linux build's $linux_status"
  diff -u --label "Linux stdout" --label "Windows stdout" "$work/linux.out" "$work/out" ||
    fail "standard output differs"
  diff -u --label "Linux frames" --label "Windows frames" "$work/linux.frames" "$work/frames" ||
    fail "frames differ"
}

expect_status() { [[ $status == "$1" ]] || fail "exit status $status, expected $1"; }
expect_err() { grep -qF -- "$1" "$work/err" || fail "stderr does not say \"$1\""; }
expect_frame_count() {
  local count
  count=$(wc -l <"$work/frames")
  [[ $count == "$1" ]] || fail "$count frames, expected $1"
}

case $case in
send)
  same ack send 7=S1,S4 32=all 1 16=s1,S3 5=S3,s4
  expect_status 0
  expect_frame_count 5
  ;;
carry_over)
  same "ack reply=11223344556677" send 7=S1 12=all 3
  expect_status 0
  # Bytes 3 to 7 of the reply go out with the next command.
  [[ $(sed -n 2p "$work/frames") == "D8 03 03 33 44 55 66 77" ]] ||
    fail "second frame $(sed -n 2p "$work/frames"), expected D8 03 03 33 44 55 66 77"
  ;;
nak)
  same "nak reply=0000000000AB01" send 7=S1 3
  expect_status 75
  expect_frame_count 1
  ;;
silent)
  # The read is cancelled after its time-out (about 1 s) by libusb.
  same silent send 7=S1 3
  expect_status 75
  expect_err "LIBUSB_ERROR_TIMEOUT"
  expect_frame_count 1
  ;;
absent)
  same absent send 7=S1
  expect_status 69
  expect_frame_count 0
  ;;
probe)
  same ack probe
  expect_status 0
  ;;
probe_absent)
  same absent probe
  expect_status 69
  ;;
list)
  same ack list
  expect_status 0
  ;;
list_absent)
  same absent list
  expect_status 69
  ;;
others)
  # Three other devices listed first: the search passes over them.
  windows "ack others=3" send 7=S1
  expect_status 0
  expect_frame_count 1
  windows "ack others=3" list
  expect_status 0
  [[ $(<"$work/out") == 1-1 ]] || fail "list printed $(<"$work/out"), expected 1-1"
  ;;
usage)
  for line in "send" "send 33" "send 7=S5" "frobnicate" "--device" "list extra"; do
    # shellcheck disable=SC2086
    same ack $line
    expect_status 64
    expect_frame_count 0
  done
  ;;
version)
  same ack --version
  expect_status 0
  ;;
help)
  windows ack --help
  expect_status 0
  grep -q 'ORVANE_USB_BACKEND' "$work/out" || fail "--help does not tell of ORVANE_USB_BACKEND"
  ;;
no_usbdk)
  # libusb finds no UsbDk service: the message says what to install.
  wine sc delete UsbDk >/dev/null
  windows ack probe
  wine sc create UsbDk type= kernel start= demand binpath= 'C:\windows\system32\drivers\UsbDk.sys' \
    >/dev/null
  expect_status 69
  expect_err "UsbDk is not installed"
  expect_err "orvane-winusb.inf"
  expect_frame_count 0
  ;;
unknown_backend)
  # A usage error, as a wrong word on the line: nothing is sent.
  for line in "probe" "list" "send 7=S1"; do
    # shellcheck disable=SC2086
    ORVANE_USB_BACKEND=bogus windows ack $line
    expect_status 64
    expect_err 'orvane: ORVANE_USB_BACKEND="bogus" names no USB backend: set it to winusb (the default) or usbdk'
    expect_frame_count 0
  done
  ;;
winusb_without_devices)
  # The default backend, WinUSB: wine's winusb.dll is stubs, and wine binds
  # no device to it, so libusb lists no transmitter there. Opening and
  # transfers through WinUSB are not tested here.
  echo "note: WinUSB itself cannot carry transfers under wine; only its empty device list is seen"
  ORVANE_USB_BACKEND= windows ack probe
  expect_status 69
  expect_err "transmitter not found"
  ;;
*)
  fail "no such case"
  ;;
esac
((failures == 0))

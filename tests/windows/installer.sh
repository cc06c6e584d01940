#!/usr/bin/env bash
# orvane-VERSION-setup.exe under wine, in a fresh 64-bit prefix on an Xvfb of
# its own: /S installs for all users under Program Files; the files, the
# Start-menu shortcut and the Uninstall key are there; the installed
# orvane.exe and OrvanePanel.exe run (the panel, with no transmitter, shows
# its connection box and ends with 0); /S uninstall leaves none of our files,
# shortcut or key, and leaves a file of the user's where it was.
#   installer.sh SETUP STAGE VERSION OBJDUMP32
# STAGE holds panel-operator.exe.
set -uo pipefail
setup=$1 stage=$2 version=$3 objdump32=$4
[[ -f $setup ]] || { echo "FAIL: no $setup: tools/cross-build windows makes it"; exit 1; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Its own version resource (UTF-16 strings), and a 64-bit program.
strings=$(strings -e l "$setup")
grep -qx "$version" <<<"$strings" || fail "the setup program has no version resource with $version"
grep -qx "Orvane" <<<"$strings" || fail "the setup program has no product name Orvane"
file "$setup" | grep -q 'PE32+' || fail "the setup program is not 64-bit: $(file -b "$setup")"
work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko; the shortcut makes no Linux desktop entry.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
cleanup() {
  wineserver -k 2>/dev/null
  [[ -n ${xvfb:-} ]] && kill "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 600); do [[ -s $work/display ]] && break; sleep 0.1; done
export DISPLAY=:$(tr -d '\n' <"$work/display")
# (wineboot.exe through `wine`: the loader the caller chose, 64-bit here.)
wine wineboot --init >/dev/null 2>&1
wineserver -w

programs=$WINEPREFIX/drive_c/Program\ Files/Orvane
shortcut=$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/Orvane.lnk
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvane'
ours=(OrvanePanel.exe orvane.exe OrvaneLink.dll libusb-1.0.dll orvane-winusb.inf README-Windows.txt
      LICENSE.txt COPYING-libusb.txt win32/OrvaneLink.dll win32/libusb-1.0.dll uninstall.exe)

wine "$setup" /S
status=$?
((status == 0)) || fail "setup /S exited with $status"
for file in "${ours[@]}"; do [[ -f $programs/$file ]] || fail "not installed: $file"; done
[[ ! -e $programs/sdk ]] || fail "the developer files were installed without being asked for"
[[ -f $shortcut ]] || fail "no Start-menu shortcut Orvane.lnk"
# The 32-bit DLL is for 32-bit programs.
"$objdump32" -f "$programs/win32/OrvaneLink.dll" | grep -q 'file format pei-i386' ||
  fail "win32/OrvaneLink.dll is not a 32-bit DLL"

values=$(wine reg query "$key" /reg:64 2>/dev/null | tr -d '\r')
echo "$values"
expect_value() {
  grep -qE "^ +$1 +REG_[A-Z_]+ +$2\$" <<<"$values" || fail "Uninstall key: $1 is not $2"
}
expect_value DisplayName Orvane
expect_value DisplayVersion "$version"
expect_value Publisher "Orvane developers"
expect_value EstimatedSize '0x[0-9a-f]+'
expect_value UninstallString '"C:\\Program Files\\Orvane\\uninstall.exe"'
expect_value QuietUninstallString '"C:\\Program Files\\Orvane\\uninstall.exe" /S'

# The installed programs run from where the installer put them.
output=$(wine "C:\\Program Files\\Orvane\\orvane.exe" --version | tr -d '\r')
status=$?
echo "orvane.exe --version: $output"
((status == 0)) && [[ $output == *"$version"* ]] || fail "the installed orvane.exe --version: $status, \"$output\""
cp "$stage/panel-operator.exe" "$work/"
wine "$work/panel-operator.exe" "C:\\Program Files\\Orvane\\OrvanePanel.exe" absent ||
  fail "the installed OrvanePanel.exe did not run as expected"

# A file of the user's in the folder: not ours to remove.
echo notes >"$programs/notes.txt"
wine "C:\\Program Files\\Orvane\\uninstall.exe" /S
status=$?
((status == 0)) || fail "uninstall /S exited with $status"
# It goes on from a copy of itself in the temp folder: wait for every program.
wineserver -w
for file in "${ours[@]}"; do [[ ! -e $programs/$file ]] || fail "left behind: $file"; done
[[ ! -e $programs/win32 ]] || fail "left behind: win32/"
[[ ! -e $shortcut ]] || fail "left behind: the shortcut"
wine reg query "$key" /reg:64 >/dev/null 2>&1 && fail "left behind: the Uninstall key"
[[ -f $programs/notes.txt ]] || fail "the user's notes.txt was removed"
echo "after uninstall, the folder holds: $(ls "$programs" | tr '\n' ' ')"

# /D=: another folder, removed whole again by the uninstaller.
rm -rf "$programs"
wine "$setup" /S /D='C:\Tools\Orvane' 2>/dev/null
tools=$WINEPREFIX/drive_c/Tools/Orvane
[[ -f $tools/OrvanePanel.exe && ! -e $programs ]] || fail "/D=C:\\Tools\\Orvane did not install there"
wine "C:\\Tools\\Orvane\\uninstall.exe" /S
wineserver -w
[[ ! -e $tools ]] || fail "left behind after uninstalling from C:\\Tools\\Orvane: $(ls -R "$tools")"
((failures == 0))

#!/usr/bin/env bash
# OrvanePanel.exe as objdump sees it: a GUI program that binds OrvaneLink.dll
# at load time by name, importing exactly OpenUSB, Orvane and CloseUSB; that
# imports nothing beyond the DLL's own rule (check-binaries.sh) and Windows'
# GUI libraries; and that carries the icon MAINICON, its dialogs and menu,
# a manifest for common controls 6 and per-monitor DPI, and a version
# resource with the project's version.
#   check-panel.sh OBJDUMP VERSION OrvanePanel.exe
set -uo pipefail
objdump=$1 version=$2 panel=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
headers=$("$objdump" -p "$panel")

grep -q '^Subsystem.*(Windows GUI)' <<<"$headers" || fail "not a Windows GUI program"

# The imports of OrvaneLink.dll, by name (not by ordinal), sorted.
link_imports=$(awk '/DLL Name: / {dll = $3; next}
                    dll == "OrvaneLink.dll" && $1 ~ /^[0-9a-f]+$/ && NF == 3 {print $3}
                    /^ *$/ && dll != "" && seen[dll]++ {dll = ""}' <<<"$headers" | sort -u | tr '\n' ' ')
[[ $link_imports == "CloseUSB OpenUSB Orvane " ]] ||
  fail "imports \"$link_imports\" from OrvaneLink.dll, not \"CloseUSB OpenUSB Orvane \""
# Bound at load time: no delay-load entry.
[[ $(awk '/Delay Import Directory/ {print $3}' <<<"$headers") =~ ^0+$ ]] ||
  fail "it has delay-loaded imports"

allowed='^(kernel32|user32|advapi32|ole32|shell32|setupapi|cfgmgr32|ws2_32|ntdll|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+|libusb-1\.0|gdi32|comctl32|uxtheme|orvanelink)\.dll$'
imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$headers" | tr 'A-Z' 'a-z')
while read -r dll; do
  [[ -z $dll ]] || [[ $dll =~ $allowed ]] || fail "imports $dll"
done <<<"$imports"
echo "OrvanePanel.exe imports: $(tr '\n' ' ' <<<"$imports")"
echo "from OrvaneLink.dll: $link_imports"

# Resource types by number: 3 icon, 4 menu, 5 dialog, 14 icon group, 16
# version, 24 manifest; and the names the code loads.
resources=$(sed -n '/The .rsrc Resource Directory section/,/^$/p' <<<"$headers")
types=$(sed -En 's/^[0-9a-f]{3}   Entry: ID: 0x([0-9a-f]+),.*/\1/p' <<<"$resources" |
        while read -r hex; do echo $((16#$hex)); done | sort -n | tr '\n' ' ')
for type in 3 4 5 14 16 24; do
  [[ " $types" == *" $type "* ]] || fail "no resource of type $type (found types $types)"
done
for name in MAINICON TFORM1 TAPROPOS MAINMENU1; do
  grep -q "]: $name," <<<"$resources" || fail "no resource named $name"
done
strings=$(strings -e l "$panel")
grep -qx "$version" <<<"$strings" || fail "no version resource with $version"
grep -qx "Orvane" <<<"$strings" || fail "no product name Orvane"
manifest=$(strings "$panel" | sed -n '/<assembly/,/<\/assembly>/p')
grep -q 'Microsoft.Windows.Common-Controls" version="6.0.0.0"' <<<"$manifest" ||
  fail "the manifest does not ask for common controls 6"
grep -q '<dpiAwareness[^>]*>PerMonitorV2' <<<"$manifest" || fail "the manifest is not per-monitor DPI aware"
((failures == 0))

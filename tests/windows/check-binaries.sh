#!/usr/bin/env bash
# The shipped Windows binaries as objdump sees them: OrvaneLink.dll exports
# exactly OpenUSB, Orvane and CloseUSB (and, 32-bit, Orvane pops its 8 bytes
# of arguments); the DLL, orvane.exe and libusb-1.0.dll import only Windows'
# own DLLs, its C runtime and libusb-1.0.dll (no mingw runtime DLL to ship).
# OrvaneLink.dll and orvane.exe carry a version resource with the project's
# version and product name.
#   check-binaries.sh OBJDUMP VERSION win32|win64 OrvaneLink.dll orvane.exe libusb-1.0.dll
set -uo pipefail
objdump=$1 version=$2 arch=$3
shift 3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

exports=$("$objdump" -p "$1" | awk '/\[Ordinal\/Name Pointer\] Table/ {table = 1; next}
                                     table && NF == 0 {table = 0}
                                     table {print $NF}' | sort | tr '\n' ' ')
[[ $exports == "CloseUSB OpenUSB Orvane " ]] ||
  fail "$(basename "$1") exports \"$exports\", not \"CloseUSB OpenUSB Orvane \""
# Exports by ordinal only have no name: the table's own count must be 3 too.
functions=$("$objdump" -p "$1" | awk '/^Number in:/ {getline; print $NF; exit}')
[[ $functions == 00000003 ]] || fail "$(basename "$1") has $functions exported functions, not 3"

if [[ $arch == win32 ]]; then
  # __stdcall: the code at the export "Orvane" returns with ret $0x8 (the
  # DLL is stripped: found through the export table, not a symbol).
  read -r base rva < <("$objdump" -p "$1" | awk '
    /^ImageBase/ {base = $2}
    /Export Address Table -- Ordinal Base/ {table = 1; next}
    table && /Export RVA/ {gsub(/[][]/, " "); rva[$1] = $(NF - 2); next}
    table && NF == 0 {table = 0}
    /\[Ordinal\/Name Pointer\] Table/ {names = 1; next}
    names && $NF == "Orvane" {gsub(/[][]/, " "); print base, rva[$1]; exit}')
  start=$(printf '0x%x' $((0x${base:-0} + 0x${rva:-0})))
  first_ret=$("$objdump" -d --start-address="$start" --stop-address=$((start + 0x400)) "$1" |
              grep -m 1 -E '\sret' || true)
  [[ $first_ret =~ ret\ +\$0x8 ]] ||
    fail "Orvane (at $start) does not return with ret \$0x8: ${first_ret:-no ret found}"
fi

# Windows' own DLLs (and its API sets), the C runtime, and libusb.
allowed='^(kernel32|user32|advapi32|ole32|shell32|setupapi|cfgmgr32|ws2_32|ntdll|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+|libusb-1\.0)\.dll$'
for binary in "$@"; do
  imports=$("$objdump" -p "$binary" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z')
  [[ -n $imports ]] || fail "$(basename "$binary"): no imports found"
  while read -r dll; do
    [[ -z $dll ]] || [[ $dll =~ $allowed ]] || fail "$(basename "$binary") imports $dll"
  done <<<"$imports"
  echo "$(basename "$binary") imports: $(tr '\n' ' ' <<<"$imports")"
done
# The resource's strings are UTF-16.
for binary in "$1" "$2"; do
  strings=$(strings -e l "$binary")
  grep -qx "$version" <<<"$strings" || fail "$(basename "$binary") has no version resource with $version"
  grep -qx "Orvane" <<<"$strings" || fail "$(basename "$binary") has no product name Orvane"
done
echo "OrvaneLink.dll exports: $exports"
((failures == 0))

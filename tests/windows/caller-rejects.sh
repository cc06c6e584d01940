#!/usr/bin/env bash
# link-caller on a faulty build of OrvaneLink.dll: it must fail, and on the
# check that the fault breaks, not on something else (wine not starting).
#   caller-rejects.sh PREFIX CALLER FAULTY_DLL CHECK_TEXT
set -uo pipefail
export WINEPREFIX=$1 WINEDEBUG=-all
output=$(wine "$2" "$3" open=1 send:7:9=1 close 2>&1)
status=$?
echo "$output"
((status == 1)) || { echo "link-caller exited with $status, expected 1"; exit 1; }
grep -q "^FAILED: .*$4" <<<"$output" || { echo "no failed check about \"$4\""; exit 1; }

#!/usr/bin/env bash
# Every build option and install folder the CMake files define has its row in
# the README's options table.
set -euo pipefail
root=$1
missing=0
while read -r name; do
  if ! grep -q "^| \`$name\` |" "$root/README.md"; then
    echo "README.md: the options table has no row for $name"
    missing=1
  fi
done < <(grep -rhoE '(option\(|set\()ORVANE_[A-Z_]+[^)]*(CACHE|"[^"]*" (ON|OFF))' \
           --include=CMakeLists.txt --include='*.cmake' "$root" |
         grep -oE 'ORVANE_[A-Z_]+' | sort -u)
exit $missing

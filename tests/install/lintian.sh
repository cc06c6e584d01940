#!/usr/bin/env bash
# Debian's own checker on every package the build makes: no error and no
# warning, but those a package overrides with its reason. Every override in a
# package's lintian-overrides must have a comment above it that says why.
#
#   lintian.sh PACKAGES_DIR
set -euo pipefail
debs=$(realpath "$1")  # made by build-packages.sh
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v lintian >/dev/null || fail "lintian is not installed (tools/install-deps --test)"
shopt -s nullglob
packages=("$debs"/*.deb)
((${#packages[@]} > 0)) || fail "no packages in $debs"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for deb in "${packages[@]}"; do
  package=$(dpkg-deb -f "$deb" Package)
  overrides=$work/$package
  dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/lintian/overrides/$package" >"$overrides" 2>/dev/null ||
    continue
  awk -v package="$package" '
    /^#/ {reason = 1; next}
    /^[[:space:]]*$/ {reason = 0; next}
    !reason {print package ": override without a reason above it: " $0; bad = 1}
    END {exit bad}' "$overrides" || fail "unjustified overrides"
done

# Informational tags are shown, not failed on; overridden ones are listed too.
lintian --fail-on error,warning --display-info --show-overrides "${packages[@]}" ||
  fail "lintian reports errors or warnings on $(cd "$debs" && echo *.deb)"
echo "lintian: no error and no warning in ${#packages[@]} packages"

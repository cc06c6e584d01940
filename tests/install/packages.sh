#!/usr/bin/env bash
# Checks each Debian package's fields and exact contents,
# that the packaged programs find the packaged library, that the development
# files build a client, and that installing the programs pulls in none of the
# tooling the emulator and the tests need.
#
#   packages.sh BUILD_DIR VERSION VENDOR:PRODUCT PACKAGES_DIR ARCH LIBDIR
set -euo pipefail
build=$(realpath "$1")
version=$2
usb_id=$3
debs=$(realpath "$4")  # made by build-packages.sh
arch=$5    # Debian's name of the architecture the build is for
libdir=$6  # where the library goes under the prefix: lib/<multiarch triplet>
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=elf.sh
source "$(dirname "$0")/elf.sh"

deb() { echo "$debs/${1}_${version}_$arch.deb"; }  # Debian's own file names
packages=(liborvanelink1 liborvanelink-dev orvane orvane-emulator)
for package in "${packages[@]}"; do
  [[ -f $(deb "$package") ]] || fail "no $(basename "$(deb "$package")"); cpack made: $(ls "$debs")"
done

field() { dpkg-deb -f "$(deb "$1")" "$2"; }
# The package names of a Depends field, without versions or alternatives.
depends_names() { field "$1" Depends | tr ',|' '\n\n' | sed 's/(.*)//; s/ //g' | sed '/^$/d'; }

check_fields() {  # package section recommends depends-that-must-be-there...
  local package=$1 section=$2 recommends=$3
  shift 3
  [[ $(field "$package" Package) == "$package" ]] || fail "$package: Package is '$(field "$package" Package)'"
  [[ $(field "$package" Version) == "$version" ]] || fail "$package: Version is '$(field "$package" Version)'"
  [[ $(field "$package" Section) == "$section" ]] || fail "$package: Section is '$(field "$package" Section)'"
  [[ $(field "$package" Architecture) == "$arch" ]] ||
    fail "$package: Architecture is '$(field "$package" Architecture)'"
  [[ -n $(field "$package" Maintainer) ]] || fail "$package: no Maintainer"
  # A summary line and an extended description under it.
  (($(field "$package" Description | wc -l) > 1)) || fail "$package: no extended Description"
  [[ $(field "$package" Recommends) == "$recommends" ]] ||
    fail "$package: Recommends is '$(field "$package" Recommends)', not '$recommends'"
  local needed
  for needed in "$@"; do
    grep -qxF -- "$needed" < <(field "$package" Depends | tr ',' '\n' | sed 's/^ *//; s/ *$//') ||
      grep -qx -- "$needed" < <(depends_names "$package") ||
      fail "$package: Depends lacks '$needed': $(field "$package" Depends)"
  done
}
check_fields liborvanelink1 libs "" libusb-1.0-0 libc6
check_fields liborvanelink-dev libdevel "" "liborvanelink1 (= $version)" libusb-1.0-0-dev
check_fields orvane electronics "" "liborvanelink1 (= $version)" fonts-liberation2 libqt6widgets6
check_fields orvane-emulator devel "" umockdev

# umockdev and what comes with it are for the emulator alone.
for package in liborvanelink1 liborvanelink-dev orvane; do
  ! depends_names "$package" | grep -E '^(umockdev|libumockdev|libpcap|libgtest|googletest)' ||
    fail "$package depends on test tooling: $(field "$package" Depends)"
done

check_contents() {  # package expected-files... (directories aside; symbolic links as "path -> target")
  local package=$1
  shift
  local actual expected
  actual=$(dpkg-deb -c "$(deb "$package")" | awk '$1 !~ /^d/ {sub(/^\.\//, "", $6); print $6 ($7 ? " " $7 " " $8 : "")}' | sort)
  # Every package has its copyright file and changelog.
  expected=$(printf '%s\n' "$@" usr/share/doc/"$package"/{copyright,changelog.gz} | sort)
  [[ $actual == "$expected" ]] ||
    fail "$package holds other files than expected:"$'\n'"$(diff <(echo "$expected") <(echo "$actual"))"
}
check_contents liborvanelink1 \
  "usr/$libdir/libOrvaneLink.so.$version" "usr/$libdir/libOrvaneLink.so.${version%%.*} -> libOrvaneLink.so.$version" \
  usr/lib/udev/rules.d/70-orvane.rules
check_contents liborvanelink-dev \
  usr/include/OrvaneLink.h "usr/$libdir/pkgconfig/OrvaneLink.pc" \
  "usr/$libdir/libOrvaneLink.so -> libOrvaneLink.so.${version%%.*}"
check_contents orvane \
  usr/bin/OrvanePanel usr/bin/orvane usr/share/applications/orvane-panel.desktop \
  usr/share/icons/hicolor/32x32/apps/orvane.png usr/share/man/man1/orvane.1.gz \
  usr/share/man/man1/OrvanePanel.1.gz
check_contents orvane-emulator usr/bin/orvane-emulate usr/share/man/man1/orvane-emulate.1.gz

# Everything the build installs is in one package or another: an install()
# without a packaged COMPONENT would be left out silently.
cmake --install "$build" --prefix "$work/stage/usr" >/dev/null
# (Manual pages and changelogs are compressed in the packages only.)
installed=$(cd "$work/stage" && find . ! -type d |
  sed 's|^\./||; s|\(/share/man/man[1-9]/.*\.[1-9]\)$|\1.gz|; s|\(/share/doc/[^/]*/changelog\)$|\1.gz|' | sort)
packaged=$(for package in "$debs"/*.deb; do dpkg-deb -c "$package"; done |
  awk '$1 !~ /^d/ {sub(/^\.\//, "", $6); print $6}' | sort)
[[ $installed == "$packaged" ]] ||
  fail "installed files and packaged files differ (< installed only, > packaged only):"$'\n'"$(diff <(echo "$installed") <(echo "$packaged"))"

# The library package gives the transmitter to the seat's user.
dpkg-deb --fsys-tarfile "$(deb liborvanelink1)" | tar -xO ./usr/lib/udev/rules.d/70-orvane.rules |
  grep -q "ATTR{idVendor}==\"${usb_id%:*}\", ATTR{idProduct}==\"${usb_id#*:}\".*TAG+=\"uaccess\"" ||
  fail "the packaged udev rule does not give $usb_id to the seat"
# Packages built on the library are told which package holds it.
dpkg-deb --ctrl-tarfile "$(deb liborvanelink1)" | tar -xO ./shlibs | grep -q "^libOrvaneLink ${version%%.*} liborvanelink1" ||
  fail "liborvanelink1 has no shlibs entry for libOrvaneLink"

# Unpacked together anywhere, the packaged programs find the packaged library.
root=$work/root
for package in liborvanelink1 liborvanelink-dev orvane; do dpkg-deb -x "$(deb "$package")" "$root"; done
needs_library "$root/usr/bin/OrvanePanel" || fail "the packaged OrvanePanel does not load libOrvaneLink"
for program in "$root"/usr/bin/*; do
  needs_library "$program" || continue
  resolved=$(resolved_library "$program")
  [[ -n $resolved && $(realpath "$resolved") == "$root/usr/$libdir/libOrvaneLink.so.$version" ]] ||
    fail "packaged $(basename "$program") resolves libOrvaneLink to '$resolved'"
done
"$root/usr/bin/orvane" --help >/dev/null || fail "the packaged orvane does not run"

# The development files describe the library, static links included: every
# package OrvaneLink.pc requires is one the -dev package brings.
export PKG_CONFIG_PATH=$root/usr/$libdir/pkgconfig
pkg-config --static --libs OrvaneLink >/dev/null || fail "pkg-config --static cannot resolve OrvaneLink"
cat >"$work/client.c" <<'C'
#include <OrvaneLink.h>
int main(void) { CloseUSB(); return 0; }
C
# shellcheck disable=SC2046
${CC:-cc} "$work/client.c" -o "$work/client" $(pkg-config --cflags --libs OrvaneLink) ||
  fail "a client does not build against the packaged library"

# Installing the programs on a bare system (an empty package database)
# installs nothing of the emulator's or the tests' tooling, recommended
# packages included.
: >"$work/status"
plan=$(apt-get install --simulate -o Dir::State::status="$work/status" -o Debug::NoLocking=1 \
         "$(deb orvane)" "$(deb liborvanelink1)" 2>&1) ||
  fail "apt cannot install orvane on a bare system (are the package lists there? apt-get update):"$'\n'"$plan"
installs=$(awk '/^Inst / {sub(/:.*/, "", $2); print $2}' <<<"$plan")  # without :ARCH
grep -qx orvane <<<"$installs" || fail "apt's plan does not install orvane:"$'\n'"$plan"
grep -qx fonts-liberation2 <<<"$installs" || fail "installing orvane does not bring its font"
forbidden=$(grep -E '^(umockdev|libumockdev|libpcap|libgtest|libgmock|googletest|libbenchmark|orvane-emulator)' <<<"$installs" || true)
[[ -z $forbidden ]] || fail "installing orvane brings test tooling: $(echo $forbidden)"
echo "packages ${packages[*]} are complete"

#!/usr/bin/env bash
# Checks the daemon's Debian package: its fields, its exact
# contents, the service it installs (system user, hardening, state directory,
# udev rule for that user's group), its maintainer scripts, and that the
# packaged daemon accepts the packaged example configuration.
#
#   daemon-package.sh BUILD_DIR VERSION VENDOR:PRODUCT PACKAGES_DIR ARCH
set -euo pipefail
build=$(realpath "$1")
version=$2
usb_id=$3
debs=$(realpath "$4")  # made by build-packages.sh
arch=$5  # Debian's name of the architecture the build is for
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

deb=$debs/orvaned_${version}_$arch.deb
[[ -f $deb ]] || fail "no $(basename "$deb"); cpack made: $(ls "$debs")"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == orvaned ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)'"
[[ $(field Section) == net ]] || fail "Section is '$(field Section)'"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture is '$(field Architecture)'"
[[ $(field Recommends) == mosquitto ]] || fail "Recommends is '$(field Recommends)'"
depends=$(field Depends)
for needed in "liborvanelink1 (= $version)" libmosquitto1 libgnutls30 "systemd | systemd-sysusers"; do
  grep -qF -- "$needed" <<<"$depends" || fail "Depends lacks '$needed': $depends"
done
! grep -qE 'umockdev|libgtest|mosquitto-clients|(^|, )mosquitto( |,|$)' <<<"$depends" ||
  fail "Depends names test tooling or the broker: $depends"

actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {sub(/^\.\//, "", $6); print $6}' | sort)
expected=$(printf '%s\n' usr/sbin/orvaned usr/lib/systemd/system/orvaned.service \
  usr/lib/sysusers.d/orvaned.conf usr/lib/udev/rules.d/71-orvaned.rules \
  usr/share/orvaned/orvaned.toml usr/share/man/man8/orvaned.8.gz \
  usr/share/doc/orvaned/copyright usr/share/doc/orvaned/changelog.gz | sort)
[[ $actual == "$expected" ]] || fail "orvaned holds other files than expected:"$'\n'"$(diff <(echo "$expected") <(echo "$actual"))"

root=$work/root
dpkg-deb -x "$deb" "$root"
unit=$root/usr/lib/systemd/system/orvaned.service
for line in User=orvane Group=orvane Restart=on-failure StateDirectory=orvane NoNewPrivileges=yes \
            ProtectSystem=strict ProtectHome=yes RuntimeDirectory=orvaned RuntimeDirectoryMode=0750 \
            PrivateMounts=yes RemoveIPC=yes 'SystemCallFilter=~@privileged @resources' \
            'ExecStart=orvaned --config /etc/orvane/orvaned.toml'; do
  grep -qxF -- "$line" "$unit" || fail "the unit lacks '$line'"
done
gzip -dc "$root/usr/share/man/man8/orvaned.8.gz" >"$work/orvaned.8" || fail "the manual page is not gzip-compressed"
grep -q "^\.TH ORVANED 8 .*\"Orvane $version\"" "$work/orvaned.8" ||
  fail "the packaged manual page is not orvaned(8) of version $version"
grep -qE '^u orvane - ' "$root/usr/lib/sysusers.d/orvaned.conf" || fail "sysusers.d does not create the user orvane"
grep -q "ATTR{idVendor}==\"${usb_id%:*}\", ATTR{idProduct}==\"${usb_id#*:}\", GROUP=\"orvane\", MODE=\"0660\"" \
  "$root/usr/lib/udev/rules.d/71-orvaned.rules" || fail "the udev rule does not give $usb_id to group orvane"
if command -v systemd-analyze >/dev/null; then
  # Unknown or misspelt options; what the unit runs is not installed here.
  systemd-analyze verify "$unit" 2>&1 | grep -iE 'unknown|invalid|failed to parse' &&
    fail "systemd-analyze finds errors in the unit"
fi

dpkg-deb --ctrl-tarfile "$deb" | tar -x -C "$work" ./postinst ./prerm ./postrm
for script in postinst prerm postrm; do
  [[ -x $work/$script ]] || fail "$script is not executable"
  sh -n "$work/$script" || fail "$script is not valid sh"
done
grep -q 'systemd-sysusers' "$work/postinst" || fail "postinst does not create the system user"

# A maintainer script as dpkg runs it, in the root ROOT.
maintscript() {
  local script=$1 root=$2
  shift 2
  DPKG_MAINTSCRIPT_PACKAGE=orvaned DPKG_MAINTSCRIPT_NAME=$script DPKG_ROOT=$root sh "$work/$script" "$@"
}

# remove keeps the configuration, the secrets and the states; purge takes
# away what the package and the daemon made, and nothing else.
fake=$work/fake-root
mkdir -p "$fake/etc/orvane" "$fake/var/lib/orvane"
printf '[web]\npassword_file = "/etc/orvane/page-hash"\ntoken_file = "/etc/orvane/web-token"\n' \
  >"$fake/etc/orvane/orvaned.toml"
made=(etc/orvane/orvaned.toml etc/orvane/page-hash etc/orvane/web-token etc/orvane/web-password
      etc/orvane/.page-hash.Xa19Qz var/lib/orvane/state.journal var/lib/orvane/state.json)
for file in "${made[@]:1}"; do echo made >"$fake/$file"; done
echo mine >"$fake/etc/orvane/broker-ca.pem"
maintscript postrm "$fake" remove || fail "postrm remove failed"
for file in "${made[@]}" etc/orvane/broker-ca.pem; do
  [[ -e $fake/$file ]] || fail "postrm remove took away /$file"
done
maintscript postrm "$fake" purge || fail "postrm purge failed"
for file in "${made[@]}"; do
  [[ ! -e $fake/$file ]] || fail "postrm purge left /$file behind"
done
[[ ! -e $fake/var/lib/orvane ]] || fail "postrm purge left /var/lib/orvane behind"
[[ $(<"$fake/etc/orvane/broker-ca.pem") == mine ]] || fail "postrm purge took a file it did not make"
rm "$fake/etc/orvane/broker-ca.pem"
mkdir -p "$fake/var/lib/orvane" && echo '[mqtt]' >"$fake/etc/orvane/orvaned.toml"
maintscript postrm "$fake" purge || fail "postrm purge failed"
[[ ! -e $fake/etc/orvane ]] || fail "postrm purge left an empty /etc/orvane"

# The unit's links go with the package, as Debian's own helpers make it: one
# that `systemctl enable` made after the install is gone after purge, and
# remove leaves no mask behind once purged. dpkg runs the scripts in a root
# of their own here (DPKG_ROOT), with the package's files unpacked in it.
for tool in deb-systemd-helper systemd-sysusers; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run tools/install-deps --test"
done
system=$work/system
dpkg-deb -x "$deb" "$system"
mkdir -p "$system/etc"  # as every root has
maintscript postinst "$system" configure >/dev/null || fail "postinst configure failed"
grep -q '^orvane:' "$system/etc/passwd" || fail "postinst did not create the user orvane"
[[ -f $system/etc/orvane/orvaned.toml ]] || fail "postinst did not install the example configuration"
wants=$system/etc/systemd/system/multi-user.target.wants
mkdir -p "$wants"
ln -s /usr/lib/systemd/system/orvaned.service "$wants/orvaned.service"  # systemctl enable
# dpkg removes the package's files between prerm and postrm.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {sub(/^\.\//, "", $6); print $6}' |
  while read -r file; do rm -f "$system/$file"; done
maintscript postrm "$system" remove || fail "postrm remove failed"
maintscript postrm "$system" purge || fail "postrm purge failed"
[[ ! -L $wants/orvaned.service ]] || fail "purge left the unit enabled: $wants/orvaned.service"
[[ ! -e $system/etc/systemd/system/orvaned.service ]] || fail "purge left the unit masked"

"$root/usr/sbin/orvaned" --version | grep -qx "orvaned $version" || fail "the packaged orvaned does not run"
"$root/usr/sbin/orvaned" --check-config --config "$root/usr/share/orvaned/orvaned.toml" \
  --state-dir "$work" >"$work/check" || fail "the packaged example is refused: $(<"$work/check")"
echo "package orvaned is complete"

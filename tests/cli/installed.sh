#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks that the installed
# `orvane` starts (it finds the installed library through its run path) and
# that its man page went where man looks for it.
#
#   installed.sh BUILD_DIR MANDIR BINDIR
set -euo pipefail
build=$1
mandir=$2
bindir=$3

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

help=$("$prefix/$bindir/orvane" --help)
grep -q '^Usage: orvane \[--device PORT\] send' <<<"$help" ||
  { echo "installed orvane --help printed no usage" >&2; exit 1; }
grep -q '^\.TH ORVANE 1 ' "$prefix/$mandir/man1/orvane.1" ||
  { echo "no man page at $mandir/man1/orvane.1" >&2; exit 1; }

#!/usr/bin/env bash
# orvane-emulate's manual page renders without warnings, carries the build's
# version, and documents every option and control line that --help lists.
#
#   man-page.sh ORVANE_EMULATE MAN_PAGE VERSION
set -euo pipefail
program=$1
page=$2
version=$3
source "$(dirname "$0")/../support/man-page.sh"
check_man_page "$page" ORVANE-EMULATE 1 "$version"

help=$("$program" --help)
options=$(grep -oE '^ +(-h, )?--[a-z][a-z-]*' <<<"$help" | grep -oE -- '--[a-z-]+' | sort -u)
[[ -n $options ]] || fail "found no option in orvane-emulate --help"
controls=$(sed -n '/^Control lines/,/^Each line/p' <<<"$help" | grep -oE '^ +[a-z]+ \[PORT\]' | awk '{print $1}')
[[ -n $controls ]] || fail "found no control line in orvane-emulate --help"
for option in $options; do
  grep -qE -- "(^|[^a-z-])$option([^a-z-]|$)" <<<"$text" || fail "the page does not document $option"
done
for control in $controls; do
  grep -qE "^ +$control \[PORT\]" <<<"$text" || fail "the page does not document the control line $control"
done
echo "orvane-emulate.1 documents $(wc -w <<<"$options") options and $(wc -w <<<"$controls") control lines"

#!/usr/bin/env bash
# The daemon's manual page renders without warnings, carries the build's
# version, and documents every option and exit status that --help lists.
#
#   man-page.sh ORVANED MAN_PAGE VERSION
set -euo pipefail
orvaned=$1
page=$2
version=$3
source "$(dirname "$0")/../support/man-page.sh"
check_man_page "$page" ORVANED 8 "$version"

help=$("$orvaned" --help)
options=$(grep -oE '(^|[[ ])--?[a-z][a-z-]*' <<<"$help" | tr -d ' [' | sort -u)
[[ -n $options ]] || fail "found no option in orvaned --help"
for option in $options; do
  grep -qF -- "$option" <<<"$text" || fail "the page does not document $option"
done

statuses=$(sed -n '/^Exit status/,$p' <<<"$help" | grep -oE '\b[0-9]+\b' | sort -u)
[[ -n $statuses ]] || fail "found no exit status in orvaned --help"
exit_section=$(sed -n '/^\.SH EXIT STATUS/,/^\.SH /p' "$page")
for status in $statuses; do
  grep -qx "\.B $status" <<<"$exit_section" || fail "the page's EXIT STATUS lacks $status"
done
# And no status the program does not give: the two lists are the same.
documented=$(grep -oxE '\.B [0-9]+' <<<"$exit_section" | cut -d' ' -f2 | sort -u)
[[ $documented == "$statuses" ]] ||
  fail "the page's EXIT STATUS ($(echo $documented)) is not what --help lists ($(echo $statuses))"
echo "orvaned.8 documents $(wc -w <<<"$options") options and $(wc -w <<<"$statuses") exit statuses"

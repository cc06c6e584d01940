#!/usr/bin/env bash
# The daemon's manual page renders without warnings, carries the build's
# version, and documents every option and exit status that --help lists.
#
#   man-page.sh ORVANED MAN_PAGE VERSION
set -euo pipefail
orvaned=$1
page=$2
version=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v man >/dev/null || { echo "man is not installed"; exit 77; }

warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[[ -z $warnings ]] || fail "man warns about $page:"$'\n'"$warnings"

grep -q "^\.TH ORVANED 8 .*\"Orvane $version\"" "$page" || fail "the page's header does not say Orvane $version"

# Wide enough that nothing is hyphenated across lines.
text=$(MANWIDTH=200 man -l "$page" 2>/dev/null)
help=$("$orvaned" --help)
options=$(grep -oE '(^|[[ ])--?[a-z][a-z-]*' <<<"$help" | tr -d ' [' | sort -u)
[[ -n $options ]] || fail "found no option in orvaned --help"
for option in $options; do
  grep -qF -- "$option" <<<"$text" || fail "the page does not document $option"
done

statuses=$(sed -n '/^Exit status/,$p' <<<"$help" | grep -oE '\b[0-9]+\b' | sort -u)
[[ -n $statuses ]] || fail "found no exit status in orvaned --help"
for status in $statuses; do
  grep -qx "\.B $status" "$page" || fail "the page's EXIT STATUS lacks $status"
done
echo "orvaned.8 documents $(wc -w <<<"$options") options and $(wc -w <<<"$statuses") exit statuses"

# What every check of a manual page starts with, sourced by each suite's
# man-page.sh: the page renders without warnings and its header carries the
# build's version. Sets `text`, the page as a reader sees it, wide enough that
# nothing is hyphenated across lines.
#
#   check_man_page PAGE TITLE SECTION VERSION
fail() { echo "FAIL: $*" >&2; exit 1; }
check_man_page() {
  local page=$1 title=$2 section=$3 version=$4 warnings
  command -v man >/dev/null || { echo "man is not installed"; exit 77; }
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "man warns about $page:"$'\n'"$warnings"
  grep -q "^\.TH $title $section .*\"Orvane $version\"" "$page" ||
    fail "the page's header does not say Orvane $version"
  text=$(MANWIDTH=200 man -l "$page" 2>/dev/null)
}

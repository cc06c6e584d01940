#!/usr/bin/env bash
# Runs the real `orvane` on the real OrvaneLink with an emulated transmitter
# attached, and checks its exit status, its output and the command frames the
# transmitter received.
#
#   emulated.sh ORVANE_EMULATE ORVANE CASE
set -uo pipefail

emulator=$1
orvane=$2
case=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL [$case/$step]: $*" >&2
  failures=$((failures + 1))
}

# emulate [EMULATOR-OPTION...] -- ORVANE-ARG...
# Leaves the exit status in $status, and orvane's output in $work/out, $work/err.
emulate() {
  local options=()
  while [[ $1 != -- ]]; do
    options+=("$1")
    shift
  done
  shift
  step="orvane $*"
  rm -f "$work/log"
  "$emulator" --log "$work/log" "${options[@]}" -- "$orvane" "$@" >"$work/out" 2>"$work/both-err"
  status=$?
  # The emulator announces itself on the same stderr; only orvane's lines are checked.
  grep -v '^orvane-emulate: ' "$work/both-err" >"$work/err"
}

expect_status() {
  [[ $status == "$1" ]] || fail "exit status $status, expected $1; stderr: $(<"$work/err")"
}

# expect_lines FILE LINE... : FILE holds exactly these lines (none when no LINE).
expect_lines() {
  local file=$1
  shift
  local expected=$work/expected
  if (($# == 0)); then : >"$expected"; else printf '%s\n' "$@" >"$expected"; fi
  [[ -f $file ]] || : >"$file"
  diff -u --label expected --label "$(basename "$file")" "$expected" "$file" >"$work/diff" ||
    fail "$(basename "$file") differs:"$'\n'"$(<"$work/diff")"
}

expect_stdout() { expect_lines "$work/out" "$@"; }

# The frames the transmitter received, bytes 0 to 2 in hex, one per command.
# Bytes 3 to 7 are whatever the previous reply left and are not ours to check.
expect_frames() {
  [[ -f $work/log ]] || : >"$work/log"
  cut -c1-8 "$work/log" >"$work/frames"
  expect_lines "$work/frames" "$@"
}

# One line on stderr that quotes the word at fault.
expect_error_naming() {
  local lines
  lines=$(wc -l <"$work/err")
  [[ $lines == 1 ]] || fail "expected one line on stderr, got $lines: $(<"$work/err")"
  grep -qF -- "$1" "$work/err" || fail "stderr does not name $1: $(<"$work/err")"
}

case $case in
multi_board)
  emulate --others 2 -- send 7=S1,S4 32=all 1 16=s1,S3 5=S3,s4
  expect_status 0
  expect_stdout "board 7: S1 S4 — OK" "board 32: S1 S2 S3 S4 — OK" "board 1: none — OK" \
    "board 16: S1 S3 — OK" "board 5: S3 S4 — OK"
  expect_frames "4E 03 00" "C0 03 03" "02 00 00" "60 00 03" "0A 03 03"
  expect_lines "$work/err"
  ;;
not_acknowledged)
  emulate --nak -- send 7=S1 8=S2 9
  expect_status 75
  expect_stdout "board 7: S1 — no acknowledgement"
  expect_frames "4E 00 00"
  ;;
silent)
  emulate --silent -- send 5=S3 6
  expect_status 75
  expect_stdout "board 5: S3 — no acknowledgement"
  expect_frames "0A 00 03"
  ;;
absent)
  emulate --absent -- send 7=S1
  expect_status 69
  expect_stdout
  expect_error_naming "transmitter not found"
  ;;
probe_found)
  emulate -- probe
  expect_status 0
  expect_stdout "transmitter found"
  expect_frames
  ;;
probe_absent)
  emulate --absent -- probe
  expect_status 69
  expect_stdout
  expect_error_naming "transmitter not found"
  ;;
bad_input)
  # Each line is rejected whole, with a transmitter there that would take
  # every command: a bad word anywhere means no frame at all.
  while IFS='|' read -r line named; do
    read -ra words <<<"$line"
    emulate -- "${words[@]}"
    expect_status 64
    expect_stdout
    expect_frames
    expect_error_naming "$named"
  done <<'LINES'
send 0|"0"
send 7=S1 33|"33"
send 7=S5|"S5"
send 1 7=|"7="
send x 7=S1|"x"
send 7=S1 3 7=S2|"7=S2"
send 7=S1,all|"all"
send|send
probe 7|"7"
sned 7|"sned"
LINES
  ;;
help)
  emulate --absent -- --help
  expect_status 0
  grep -q '^Usage: orvane send' "$work/out" || fail "no usage on stdout"
  ;;
*)
  echo "unknown case $case" >&2
  exit 2
  ;;
esac

((failures == 0))

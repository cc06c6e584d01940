#!/usr/bin/env bash
# Runs the real `orvane` on the real OrvaneLink with an emulated transmitter
# attached, and checks its exit status, its output and the command frames the
# transmitter received.
#
#   emulated.sh ORVANE_EMULATE ORVANE CASE [TRANSMITTER_OPEN]
#
# TRANSMITTER_OPEN (for in_use) holds the transmitter from another process.
set -uo pipefail

emulator=$1
orvane=$2
case=$3
holder=${4:-}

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
  local words="$*"
  step="orvane ${words:0:80}"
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
  grep -qx 'transmitter found on [0-9]*-[0-9.]*' "$work/out" || fail "stdout: $(<"$work/out")"
  expect_frames
  ;;
version)
  emulate --absent -- --version
  expect_status 0
  grep -qx 'orvane [0-9][0-9.]*' "$work/out" || fail "stdout: $(<"$work/out")"
  ;;
list)
  # The port list has one line, and that port is the one probe opens.
  emulate --others 3 -- list
  expect_status 0
  port=$(<"$work/out")
  [[ $port =~ ^[0-9]+-[0-9.]+$ ]] || fail "not one port path: $port"
  expect_lines "$work/err"
  emulate --others 3 -- probe
  expect_stdout "transmitter found on $port"
  ;;
list_absent)
  emulate --absent --others 2 -- list
  expect_status 69
  expect_stdout
  expect_error_naming "no transmitter attached"
  ;;
device)
  emulate --others 2 -- list
  port=$(<"$work/out")
  emulate --others 2 -- --device "$port" send 7=S1,S4
  expect_status 0
  expect_stdout "board 7: S1 S4 — OK"
  expect_frames "4E 03 00"
  emulate --others 2 -- --device=9-9.9 send 7=S1
  expect_status 69
  expect_stdout
  expect_frames
  expect_error_naming "transmitter not found on port 9-9.9"
  ;;
several)
  # Three transmitters: list names each port once, by bus and port, whatever
  # order the bus has them in; --device picks the one that gets the command;
  # without it, probe takes one of them (the first the bus lists).
  ports=(--port 1-4.2 --port 2-1 --port 1-4.3 --others 2)
  emulate "${ports[@]}" -- list
  expect_status 0
  expect_lines "$work/out" 1-4.2 1-4.3 2-1
  emulate "${ports[@]}" -- probe
  expect_status 0
  grep -qxE "transmitter found on (1-4\.2|1-4\.3|2-1)" "$work/out" ||
    fail "probe found none of the three: $(<"$work/out")"
  emulate "${ports[@]}" -- --device 1-4.3 send 7=S1
  expect_status 0
  expect_stdout "board 7: S1 — OK"
  grep -q '^4E 00 00 .*\[1-4\.3\]$' "$work/log" || fail "frame not taken on 1-4.3: $(<"$work/log")"
  [[ $(wc -l <"$work/log") == 1 ]] || fail "frames taken elsewhere too: $(<"$work/log")"
  ;;
replug)
  # Unplugged, the transmitter is not found on its port; plugged back into
  # the same port, the same --device reaches it again.
  step="replug"
  rm -f "$work/log"
  "$emulator" --log "$work/log" --port 1-4.2 --control "$work/control" -- bash -c '
    orvane=$1 work=$2
    until_list() {  # waits until `orvane list` exits with $1
      for _ in $(seq 500); do
        "$orvane" list >/dev/null 2>&1
        [[ $? == "$1" ]] && return 0
        sleep 0.01
      done
      return 1
    }
    exec 3>"$work/control"
    "$orvane" --device 1-4.2 send 1=S1 >"$work/out" 2>"$work/err"; echo $? >"$work/status"
    echo "unplug 1-4.2" >&3
    until_list 69 || echo "still listed" >>"$work/err"
    "$orvane" --device 1-4.2 send 2=S2 >>"$work/out" 2>>"$work/err"; echo $? >>"$work/status"
    echo "replug 1-4.2" >&3
    until_list 0 || echo "not listed again" >>"$work/err"
    "$orvane" --device 1-4.2 send 3=S3 >>"$work/out" 2>>"$work/err"; echo $? >>"$work/status"
  ' replug "$orvane" "$work" 2>/dev/null
  expect_lines "$work/status" 0 69 0
  expect_stdout "board 1: S1 — OK" "board 3: S3 — OK"
  expect_lines "$work/err" "orvane: transmitter not found on port 1-4.2 (0c70:0000)"
  cut -c1-8 "$work/log" >"$work/frames"
  expect_lines "$work/frames" "42 00 00" "06 00 03"
  ;;
in_use)
  # Another program holds the transmitter until its standard input closes;
  # orvane, started meanwhile, is told so and sends nothing.
  step="in use"
  rm -f "$work/log"
  "$emulator" --log "$work/log" -- bash -c '
    holder=$1 orvane=$2 work=$3
    mkfifo "$work/hold"
    "$holder" --hold <"$work/hold" >"$work/held" &
    exec 3>"$work/hold"
    for _ in $(seq 500); do [[ -s $work/held ]] && break; sleep 0.01; done
    "$orvane" send 7=S1 >"$work/out" 2>"$work/err"
    echo $? >"$work/status"
    "$orvane" probe >>"$work/out" 2>>"$work/err"
    echo $? >>"$work/status"
    exec 3>&-
    wait
    "$orvane" probe >"$work/after" 2>&1
    echo $? >>"$work/status"
  ' in_use "$holder" "$orvane" "$work" 2>/dev/null
  grep -q '^open ' "$work/held" || fail "the holder did not open the transmitter: $(<"$work/held")"
  held=$(<"$work/held")
  port=${held#open }
  expect_lines "$work/status" 16 16 0
  expect_stdout
  expect_lines "$work/err" "orvane: transmitter $port is in use by another program" \
    "orvane: transmitter $port is in use by another program"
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
hostile_word)
  # A word from a script comes back short and with its control characters
  # escaped: a CR line ending, an escape sequence, a 100,000-character word.
  emulate -- send 1 $'7=S1\r'
  expect_status 64
  expect_lines "$work/err" 'orvane: "S1\r" in "7=S1\r" is not an output (S1 to S4, none, all)'
  emulate -- send $'\e[2J\e]0;x\a'
  expect_status 64
  expect_lines "$work/err" 'orvane: "\x1b[2J\x1b]0;x\x07" is not a board number (1 to 32)'
  emulate -- send "$(head -c 100000 /dev/zero | tr '\0' x)"
  expect_status 64
  expect_lines "$work/err" "orvane: \"$(head -c 40 /dev/zero | tr '\0' x)\"… is not a board number (1 to 32)"
  expect_frames
  ;;
help)
  emulate --absent -- --help
  expect_status 0
  grep -q '^Usage: orvane \[--device PORT\] send' "$work/out" || fail "no usage on stdout"
  ;;
*)
  echo "unknown case $case" >&2
  exit 2
  ;;
esac

((failures == 0))

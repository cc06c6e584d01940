#!/usr/bin/env bash
# The README's MQTT example for ./run --bridge, run exactly as printed against
# tools/run-bridge: the frame reaches the emulated transmitter and the state
# comes back on the broker. The banner with the addresses comes after the
# start-up's traffic, not above it.
#
#   run-bridge.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source=$1
build=$2
work=$(mktemp -d)
out=$work/out
fail() { echo "FAIL: $*" >&2; echo "--- run-bridge said ---" >&2; cat "$out" >&2; exit 1; }

ORVANE_BUILD_DIR=$build ORVANE_BIN_DIR=$work/none setsid "$source/tools/run-bridge" >"$out" 2>&1 &
bridge=$!
cleanup() {
  kill -INT -- "-$bridge" 2>/dev/null || true
  wait "$bridge" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

said() { grep -qF -- "$1" "$out"; }
wait_for() {
  for _ in $(seq 150); do said "$1" && return 0; sleep 0.1; done
  fail "run-bridge never said: $1"
}
wait_for "orvane/garage/bridge/transmitter online"
wait_for "Ctrl-C stops everything"

# The addresses are the last thing said at start-up, after the daemon's own
# lines; Home Assistant's discovery (a hundred lines) only when asked for.
line_of() { grep -nF -- "$1" "$out" | head -n 1 | cut -d: -f1; }
banner=$(line_of "mosquitto on 127.0.0.1:")
online=$(line_of "orvane/garage/bridge/state online")
[[ -n $banner && -n $online ]] || fail "no banner or no bridge/state online"
((banner > online)) || fail "the addresses (line $banner) come before the daemon is online (line $online)"
! said "homeassistant/" || fail "the discovery messages are printed without --discovery"
port=$(sed -n 's/^mosquitto on 127\.0\.0\.1:\([0-9]*\);.*/\1/p' "$out")
if [[ $port != 18830 ]]; then
  echo "port 18830 is taken here (run-bridge took $port): the example's port cannot be checked" >&2
  exit 77
fi

example=$(grep -A4 'Under `./run --bridge`' "$source/README.md" | grep '^mosquitto_pub ' || true)
[[ -n $example ]] || fail "the README has no mosquitto_pub line for ./run --bridge"
bash -c "$example" || fail "the README's example failed: $example"
wait_for "board 7: S1 on, S2 off, S3 off, S4 on"
wait_for 'orvane/garage/board/07/state {"acknowledged_at"'
echo "the README's example switched board 7 under run-bridge"

# The banner's line for orvane goes through the daemon's local door: the same
# transmitter, the state on the broker.
socket=$(sed -n 's/^ *ORVANE_DAEMON_SOCKET=\([^ ]*\) .*orvane send .*/\1/p' "$out" | head -n 1)
[[ -S $socket ]] || fail "the banner names no local door that is there ($socket)"
ORVANE_DAEMON_SOCKET=$socket "$build/orvane/orvane" send 7=S2 >"$work/send" 2>&1 ||
  fail "orvane through the local door: $(cat "$work/send")"
wait_for "board 7: S1 off, S2 on, S3 off, S4 off"
for _ in $(seq 150); do
  grep -q '^orvane/garage/board/07/state .*"s2":"ON"' "$out" && break
  sleep 0.1
done
grep -q '^orvane/garage/board/07/state .*"s2":"ON"' "$out" || fail "board 7's state with S2 on never came"
echo "orvane switched board 7 through the daemon's local door under run-bridge"

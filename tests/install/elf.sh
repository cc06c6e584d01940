# What the install tests ask of a program, for any architecture this machine
# runs (a cross build's through qemu-user). Sourced by them.

# Whether the program is linked with libOrvaneLink.
needs_library() { readelf -d "$1" | grep -q 'NEEDED.*\[libOrvaneLink\.so'; }

# Where the program's own dynamic loader finds libOrvaneLink (ldd's answer,
# which the build machine's ldd gives for its own architecture only).
resolved_library() {
  local loader
  loader=$(readelf -l "$1" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]/\1/p')
  "$loader" --list "$1" | awk '/libOrvaneLink/ {print $3}'
}

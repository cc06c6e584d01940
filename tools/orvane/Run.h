// Carries out a request on the transmitter through the three exports of
// OrvaneLink. This is the only part of `orvane` that touches the device.
#pragma once

#include <iosfwd>
#include <span>
#include <string_view>

namespace orvane::cli {

// `args` are the words after the program name; the result is the exit code.
int runOrvane(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace orvane::cli

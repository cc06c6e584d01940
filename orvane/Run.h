// Carries out a request on the transmitter. This is the only part of
// `orvane` that touches the device, and only through `transmitter`.
#pragma once

#include "TransmitterAccess.h"

#include <iosfwd>
#include <span>
#include <string_view>

namespace orvane::cli {

// `args` are the words after the program name; the result is the exit code.
int runOrvane(std::span<const std::string_view> args, TransmitterAccess& transmitter,
              std::ostream& out, std::ostream& err);

}  // namespace orvane::cli

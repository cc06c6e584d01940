/*
 * Runs orvane on the real transmitter with the process's arguments after the program name,
 * standard output and standard error, and returns runOrvane's exit code.
 */
#include "Run.h"
#include "TransmitterAccess.h"

#include <iostream>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  orvane::cli::DeviceAccess transmitter;
  return orvane::cli::runOrvane(args, transmitter, std::cout, std::cerr);
}

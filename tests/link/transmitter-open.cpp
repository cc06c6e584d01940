// Opens the transmitter through the C++ face, as a second program would, and
// prints the outcome on one line: "open PORT" or "KIND: MESSAGE". With
// --hold it keeps the transmitter until its standard input closes.
//
//   transmitter-open [--hold] [PORT]
#include "LinkErrorText.h"
#include "Transmitter.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  bool hold = false;
  std::string port;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--hold")
      hold = true;
    else
      port = argv[i];
  }
  orvane::Transmitter transmitter;
  if (const auto opened = transmitter.open(port); !opened) {
    std::cout << orvane::testing::text(opened) << std::endl;
    return 1;
  }
  std::cout << "open " << transmitter.portPath() << std::endl;
  if (hold)
    for (std::string line; std::getline(std::cin, line);) {
    }
  return 0;
}

// A user's program on the three exports of libOrvaneLink, driven line by line
// from standard input, so that a test can act between its calls:
//   open            -> "open true|false"
//   send BOARD MASK -> "send true|false MILLISECONDS"
//   close           -> "closed"
// Each answer is flushed at once.
#include "OrvaneLink.h"

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

int main() {
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "open") {
      std::cout << "open " << (OpenUSB() ? "true" : "false") << std::endl;
    } else if (command == "send") {
      unsigned board = 0, mask = 0;
      words >> board >> mask;
      const auto start = std::chrono::steady_clock::now();
      const bool acknowledged =
          Orvane(static_cast<unsigned char>(board), static_cast<unsigned char>(mask));
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      std::cout << "send " << (acknowledged ? "true " : "false ") << took.count() << std::endl;
    } else if (command == "close") {
      CloseUSB();
      std::cout << "closed" << std::endl;
    }
  }
  CloseUSB();
  return 0;
}

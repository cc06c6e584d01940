// Readable, stable names for the cases of parameterised tests: gtest would
// name them by index and print the case's bytes, pointers included.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::daemon::testing {

// "[::1]:8370" as case 2 becomes "2___1__8370": the index keeps names unique.
inline std::string caseName(std::size_t index, std::string_view description) {
  std::string name = std::to_string(index) + "_";
  for (const char c : description)
    name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
  return name;
}

}  // namespace orvane::daemon::testing

// Messages are built by appending to one string: GCC 12 at -O3 reports false
// -Wrestrict warnings inside std::string's operator+ on temporaries.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace orvane::cli {

inline std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (const std::string_view part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (const std::string_view part : parts) text.append(part);
  return text;
}

}  // namespace orvane::cli

// Character counts of UTF-8 text. Limits that users read as "at most 20 characters" count
// characters (code points), not bytes, so a Chinese name is not cut to a third or in the
// middle of a character.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace kelo {

// Characters of UTF-8 text; continuation bytes do not count.
inline std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The first `count` characters of UTF-8 text, never cutting a character in two.
inline std::string utf8_prefix(std::string_view s, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == count) return std::string(s.substr(0, i));
      ++seen;
    }
  }
  return std::string(s);
}

}  // namespace kelo

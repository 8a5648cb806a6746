// Small text helpers that settings, paths and mount tables share: trimming blanks the way
// users' input and configuration files need it, and ASCII-only lower case for keywords.
#pragma once
#include <string>
#include <string_view>

namespace kelo {

// `s` without leading and trailing ASCII whitespace.
inline std::string_view trim_whitespace(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// Lower case for ASCII letters only (keywords, file-system types, URL schemes).
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Number of characters (code points) in UTF-8 text, as users count the length of a
// password or a name: every byte that does not continue a multi-byte sequence.
inline size_t utf8_length(std::string_view s) {
  size_t count = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace kelo

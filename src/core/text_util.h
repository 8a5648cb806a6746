// Small text helpers that settings, paths and mount tables share: trimming blanks the way
// users' input and configuration files need it, and ASCII-only lower case for keywords.
#pragma once
#include <cstddef>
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

// UTF-8 texts measured and cut in characters (code points), not bytes, as users count them.
inline bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

inline std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += !is_utf8_continuation(c);
  return n;
}

// Byte offset where character number `n` starts (s.size() when there are fewer).
inline std::size_t utf8_offset_of_char(std::string_view s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_utf8_continuation(s[i])) continue;
    if (chars == n) return i;
    ++chars;
  }
  return s.size();
}

// The first `n` characters of `s`.
inline std::string utf8_prefix(std::string_view s, std::size_t n) { return std::string(s.substr(0, utf8_offset_of_char(s, n))); }

}  // namespace kelo

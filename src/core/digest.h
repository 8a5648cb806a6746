// Digests, secure randomness and the text forms they are written in, in one place so that
// cache names, password hashes and session tokens all use the same audited OpenSSL calls.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace kelo {

// Lowercase hexadecimal digits of SHA-1 / SHA-256 over `data` (40 / 64 characters).
std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);

// Two lowercase hexadecimal digits per byte.
std::string hex_lower(std::string_view bytes);

// `count` bytes from the cryptographically secure source; throws RuntimeError when the
// source fails rather than handing out predictable bytes.
std::string random_bytes(std::size_t count);

// URL-safe Base64 ("-" and "_" instead of "+" and "/") without "=" padding.
std::string base64url(std::string_view bytes);

// Whether `a` and `b` are equal, in time that depends on their lengths only.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace kelo

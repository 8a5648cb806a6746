/*
 * Wraps OpenSSL's one-shot digest, secure random source and constant-time comparison, and adds
 * hand-written lowercase hex and unpadded URL-safe Base64 encoders. Both digest functions go
 * through evp_hex, which digests into a stack buffer sized for the largest digest and hex-encodes
 * only the bytes produced. OpenSSL failures become RuntimeError.
 */
#include "core/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

#include "core/errors.h"

namespace kelo {

namespace digest_detail {

std::string evp_hex(std::string_view data, const EVP_MD* md, const char* name) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len receives the actual digest length (20 bytes for SHA-1, 32 for SHA-256), so only that many
  // bytes are encoded.
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
    throw RuntimeError(std::string(name) + " digest failed");
  return hex_lower(std::string_view(reinterpret_cast<const char*>(out), len));
}

}  // namespace digest_detail

std::string sha1_hex(std::string_view data) { return digest_detail::evp_hex(data, EVP_sha1(), "SHA-1"); }

std::string sha256_hex(std::string_view data) { return digest_detail::evp_hex(data, EVP_sha256(), "SHA-256"); }

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    unsigned char b = static_cast<unsigned char>(c);
    // High nibble first, so the byte 0xA7 becomes "a7".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // RAND_bytes takes an int, so larger counts are refused instead of being truncated.
  if (count > static_cast<std::size_t>(INT_MAX) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw RuntimeError("secure random source failed");
  return out;
}

std::string base64url(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Unpadded output is ceil(4n/3) characters; for 5 bytes that is (20+2)/3 = 7.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each 3 bytes form a 24-bit group that is split into four 6-bit indexes.
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One leftover byte yields two characters and two leftover bytes yield three, with no '=' added.
  // For example, the single byte 0xFF gives indexes 63 and 48, "_w".
  if (rest == 1) {
    unsigned v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
  } else if (rest == 2) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Empty inputs return before CRYPTO_memcmp. The size check above reveals only whether the
  // lengths differ.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kelo

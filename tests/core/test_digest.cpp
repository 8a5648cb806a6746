// Digests, Base64 and comparison helpers against known values.
#include <gtest/gtest.h>

#include <string>

#include "core/digest.h"

namespace digest_test {

TEST(Digests, MatchKnownValues) {
  EXPECT_EQ(kelo::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(kelo::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(kelo::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Each byte becomes two lowercase hex digits, keeping the leading zero of the first byte.
  EXPECT_EQ(kelo::hex_lower(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
}

TEST(Base64Url, EncodesWithoutPaddingInTheUrlAlphabet) {
  std::string counting;
  for (int i = 0; i < 32; ++i) counting += static_cast<char>(i);
  // No '=' padding is written: "f" gives 2 characters and "fo" gives 3. The 32 bytes 0..31 give 43
  // characters, ceil(256/6). "-" and "_" appear where standard Base64 uses "+" and "/".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"\xfb\xff", "-_8"},
      {counting, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(kelo::base64url(bytes), text) << text;
}

TEST(SecureRandom, GivesTheAskedNumberOfFreshBytes) {
  std::string a = kelo::random_bytes(32), b = kelo::random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two independent 32-byte draws would match only with chance 2^-256.
  EXPECT_NE(a, b);
  EXPECT_EQ(kelo::random_bytes(0), "");
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true}, {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false}, {"", "a", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(kelo::constant_time_equal(c.a, c.b), c.equal) << c.a << " " << c.b;
}

}  // namespace digest_test

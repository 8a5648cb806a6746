#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>

#include "analysis/decode.h"
#include "analysis/encode.h"
#include "analysis/normalize.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "picture_fixtures.h"

namespace kelo::analysis {
namespace {

using testing::ScratchDir;

// Every generated picture, decoded and normalised, must equal the reference's pixels.
TEST(DecodeAndNormalize, MatchTheReferencePixelsForEveryFormat) {
  KELO_REQUIRE_PILLOW();
  const std::string ref = testing::reference_dir();
  if (ref.empty()) GTEST_SKIP() << "reference implementation not found";
  ScratchDir dir;
  std::vector<std::string> files;
  for (const auto& name : testing::run_helper({dir.path().string()})) files.push_back(dir.file(name));
  ASSERT_GT(files.size(), 40u);
  std::vector<std::string> args{"--normalized", ref};
  args.insert(args.end(), files.begin(), files.end());
  for (const auto& line : testing::run_helper(args)) {
    std::istringstream in(line);
    std::string path;
    int w = 0, h = 0;
    in >> path >> w >> h;
    SCOPED_TRACE(path);
    ASSERT_GT(w, 0) << line;
    Image img = normalize_image(decode_image_file(path));
    ASSERT_EQ(img.width, w);
    ASSERT_EQ(img.height, h);
    ASSERT_EQ(img.channels, 3);
    std::string want = read_file(path + ".rgb");
    ASSERT_EQ(want.size(), img.pixels.size());
    size_t differing = 0;
    for (size_t i = 0; i < want.size(); ++i) differing += uint8_t(want[i]) != img.pixels[i];
    EXPECT_EQ(differing, 0u);
  }
}

TEST(DecodeErrors, TellMissingFilesFromNonImages) {
  ScratchDir dir;
  try {
    decode_image_file(dir.file("absent.jpg"));
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos);
  }
  write_file_atomic(dir.file("text.png"), "this is not a picture at all");
  try {
    decode_image_file(dir.file("text.png"));
    FAIL() << "no error";
  } catch (const UnidentifiedImageError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot identify image file"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find(dir.file("text.png")), std::string::npos);
  }
}

// Damaged and hostile input ends in a clean error or a picture; the sanitizer build of this
// test is what shows there is no out-of-bounds access on the way.
TEST(DecodeErrors, HostileBytesGiveAnErrorOrAPicture) {
  Image rgb(64, 48, 3);
  for (size_t i = 0; i < rgb.pixels.size(); ++i) rgb.pixels[i] = uint8_t(i * 7);
  const std::string jpeg = encode_jpeg(rgb, 90), png = encode_png(rgb);
  // A JPEG whose header claims 30000 pixels a side on a file of a couple of kilobytes. Filling
  // 2.7 GB takes most of a minute on a small machine, so the full height runs on request only.
  const int huge_height = std::getenv("KELO_SLOW_TESTS") ? 30000 : 2000;
  std::string huge = jpeg;
  for (size_t i = 2; i + 9 < huge.size(); ++i)
    if (uint8_t(huge[i]) == 0xFF && (uint8_t(huge[i + 1]) == 0xC0 || uint8_t(huge[i + 1]) == 0xC2)) {
      huge[i + 5] = char(huge_height >> 8), huge[i + 6] = char(huge_height & 255);
      huge[i + 7] = char(30000 >> 8), huge[i + 8] = char(30000 & 255);
    }
  std::string huge_png = png;  // 3000 x 30000: the rows its data cannot fill stay black
  huge_png[16] = 0, huge_png[17] = 0, huge_png[18] = char(3000 >> 8), huge_png[19] = char(3000 & 255);
  huge_png[20] = 0, huge_png[21] = 0, huge_png[22] = char(30000 >> 8), huge_png[23] = char(30000 & 255);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"garbage", std::string(1000, '\x5a')},
      {"jpeg signature only", "\xFF\xD8\xFF"},
      {"jpeg truncated in header", jpeg.substr(0, 100)},
      {"jpeg truncated in data", jpeg.substr(0, jpeg.size() / 2)},
      {"jpeg 30000 wide header", huge},
      {"png signature only", png.substr(0, 8)},
      {"png truncated", png.substr(0, png.size() / 2)},
      {"png 3000x30000 header", huge_png},
      {"gif header only", "GIF89a\x10\x00\x10\x00"},
      // 65535 x 65535: more than the memory of the machine, refused before anything is read.
      {"gif 65535x65535 screen", std::string("GIF89a\xFF\xFF\xFF\xFF\xF7\0\0", 13) + std::string(800, '\0') +
                                     std::string("\x2C\0\0\0\0\xFF\xFF\xFF\xFF\0\x08\x01\0\x3B", 15)},
      {"bmp header only", "BM\x00\x00\x00\x00"},
      {"tiff header only", std::string("II*\0\x08\0\0\0", 8)},
      {"webp header only", std::string("RIFF\x04\0\0\0WEBP", 12)},
      {"heif header only", std::string("\0\0\0\x18" "ftypheic", 12)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    try {
      Image img = decode_image_bytes(bytes, name);
      EXPECT_FALSE(img.empty());
      EXPECT_EQ(img.pixels.size(), size_t(img.width) * size_t(img.height) * size_t(img.channels));
    } catch (const Error& e) {
      EXPECT_FALSE(std::string(e.what()).empty());
    }
  }
}

TEST(Decode, TruncatedJpegKeepsItsSizeAndTheRowsItHolds) {
  Image rgb(64, 256, 3);
  for (int y = 0; y < rgb.height; ++y)
    for (int x = 0; x < rgb.width; ++x) {
      uint8_t* p = rgb.row(y) + 3 * x;
      p[0] = 200, p[1] = uint8_t(x * 4), p[2] = 60;
    }
  const std::string jpeg = encode_jpeg(rgb, 95);
  Image img = decode_image_bytes(jpeg.substr(0, jpeg.size() / 2));
  ASSERT_EQ(img.width, 64);
  ASSERT_EQ(img.height, 256);
  EXPECT_NEAR(img.row(0)[0], 200, 6);                 // decoded part
  EXPECT_EQ(img.row(255)[0], 128);  // beyond the data: the flat grey of empty blocks
}

TEST(Decode, ProgressiveJpegCutShortStillGivesThePicture) {
  KELO_REQUIRE_PILLOW();
  ScratchDir dir;
  testing::run_helper({dir.path().string()});
  const std::string full = read_file(dir.file("jpeg_progressive.jpg"));
  Image whole = normalize_image(decode_image_bytes(full));
  Image part = normalize_image(decode_image_bytes(full.substr(0, full.size() * 2 / 3)));
  ASSERT_EQ(part.width, whole.width);
  ASSERT_EQ(part.height, whole.height);
  // The early scans already carry a coarse version of the whole picture.
  double error = 0;
  for (size_t i = 0; i < whole.pixels.size(); ++i) error += std::abs(int(whole.pixels[i]) - int(part.pixels[i]));
  EXPECT_LT(error / double(whole.pixels.size()), 20.0);
}

// 32-bit BMPs without bit-field masks keep an unused fourth byte per pixel; writers leave
// anything there, and read as alpha it would fade the picture towards white.
TEST(Decode, ThirtyTwoBitBmpIgnoresItsUnusedFourthByte) {
  auto le = [](std::string& s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
  };
  std::string bmp = "BM";
  le(bmp, 14 + 40 + 8, 4);
  le(bmp, 0, 4);
  le(bmp, 14 + 40, 4);
  le(bmp, 40, 4);       // BITMAPINFOHEADER
  le(bmp, 2, 4);        // width
  le(bmp, uint32_t(-1), 4);  // height -1: top-down
  le(bmp, 1, 2);
  le(bmp, 32, 2);
  le(bmp, 0, 4);        // no compression, no masks
  le(bmp, 8, 4);
  for (uint32_t v : {2835u, 2835u, 0u, 0u}) le(bmp, v, 4);     // resolution, no palette
  bmp += std::string("\x10\x20\x30\x00\xf0\xe0\xd0\x7f", 8);  // B G R and a stray byte, twice
  Image image = decode_image_bytes(bmp, "pad.bmp");
  ASSERT_EQ(image.channels, 3);
  EXPECT_EQ(image.pixels, (PixelBuffer{0x30, 0x20, 0x10, 0xd0, 0xe0, 0xf0}));
}

TEST(Encode, JpegAndPngRoundTrip) {
  Image rgb(40, 30, 3);
  for (size_t i = 0; i < rgb.pixels.size(); ++i) rgb.pixels[i] = uint8_t((i / 3) % 40 * 6);
  Image back = decode_image_bytes(encode_png(rgb));
  EXPECT_EQ(back.pixels, rgb.pixels);
  Image grey(17, 9, 1);
  for (size_t i = 0; i < grey.pixels.size(); ++i) grey.pixels[i] = uint8_t(i);
  EXPECT_EQ(decode_image_bytes(encode_png(grey)).pixels, grey.pixels);
  const std::string plain = encode_jpeg(rgb, 86, false), optimized = encode_jpeg(rgb, 86, true);
  Image a = decode_image_bytes(plain), b = decode_image_bytes(optimized);
  EXPECT_EQ(a.width, 40);
  EXPECT_EQ(a.channels, 3);
  EXPECT_EQ(a.pixels, b.pixels);  // optimised coding changes the size, never the pixels
  EXPECT_LE(optimized.size(), plain.size());
  Image rgba(8, 8, 4);  // fully transparent: written as white
  Image flat = decode_image_bytes(encode_jpeg(rgba, 90));
  EXPECT_GE(flat.pixels[0], 250);
  EXPECT_THROW(encode_jpeg(Image(), 90), ValueError);
}

}  // namespace
}  // namespace kelo::analysis

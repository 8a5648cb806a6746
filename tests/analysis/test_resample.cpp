#include <gtest/gtest.h>

#include <sstream>

#include "analysis/resample.h"
#include "core/fs_util.h"
#include "picture_fixtures.h"

namespace kelo::analysis {
namespace {

// Reductions, enlargements and one-direction changes of RGB and grey pictures must equal
// the reference resampler's output byte for byte.
TEST(ResizeLanczos, EqualsTheReferenceResamplerBitForBit) {
  KELO_REQUIRE_PILLOW();
  testing::ScratchDir dir;
  auto lines = testing::run_helper({"--resize", dir.path().string()});
  ASSERT_GE(lines.size(), 10u);
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    std::istringstream in(line);
    std::string src_name, out_name;
    int w = 0, h = 0, c = 0, ow = 0, oh = 0;
    in >> src_name >> w >> h >> c >> out_name >> ow >> oh;
    Image src(w, h, c);
    std::string raw = read_file(dir.file(src_name));
    ASSERT_EQ(raw.size(), src.pixels.size());
    std::copy(raw.begin(), raw.end(), src.pixels.begin());
    Image out = resize_lanczos(src, ow, oh);
    std::string want = read_file(dir.file(out_name));
    ASSERT_EQ(out.pixels.size(), want.size());
    EXPECT_TRUE(std::equal(out.pixels.begin(), out.pixels.end(), reinterpret_cast<const uint8_t*>(want.data())));
  }
}

TEST(Greyscale, UsesTheFixedPointLumaFormula) {
  struct Case { uint8_t r, g, b, l; };
  const Case cases[] = {{0, 0, 0, 0}, {255, 255, 255, 255}, {255, 0, 0, 76}, {0, 255, 0, 150},
                        {0, 0, 255, 29}, {10, 200, 30, 124}, {128, 128, 128, 128}};
  for (const Case& c : cases) {
    Image rgb(1, 1, 3);
    rgb.pixels = {c.r, c.g, c.b};
    EXPECT_EQ(to_greyscale(rgb).pixels[0], c.l) << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
}

}  // namespace
}  // namespace kelo::analysis

/*
 * Checks the local-feature code: the frame size that library pictures are scaled to, the stored
 * byte form and its rejection of damaged bytes, and that flat or tiny pictures yield no keypoints.
 * Most inputs come from blocks(), which paints a reproducible grey picture of random 12-pixel
 * squares so that detection has plenty of corners to find.
 */
#include <gtest/gtest.h>

#include <random>

#include "analysis/local_features.h"

namespace kelo::analysis {
namespace {

// A grey picture with random blocks: plenty of corners.
Image blocks(int width, int height, uint32_t seed) {
  // A fixed seed makes the picture, and so the keypoints, the same on every run.
  std::mt19937 rng(seed);
  Image img(width, height, 1);
  for (int by = 0; by < height; by += 12)
    for (int bx = 0; bx < width; bx += 12) {
      const uint8_t v = uint8_t(rng() & 255);
      // The min clips the last row and column of squares when the size is not a multiple of 12.
      for (int y = by; y < std::min(height, by + 12); ++y)
        for (int x = bx; x < std::min(width, bx + 12); ++x) img.row(y)[x] = v;
    }
  return img;
}

TEST(LocalFeatures, FramesKeepScreensOfTallPagesLegible) {
  struct Case { int width, height, frame_width, frame_height; };
  // Each expected frame keeps the source's aspect ratio: 4000x3000 gives 512x384, and 1000x40000
  // gives 400x16000. A 300x200 picture stays as it is, and a zero width gives 0x0.
  const Case cases[] = {
      {4000, 3000, 512, 384}, {300, 200, 300, 200}, {1280, 19582, 448, 6854}, {1000, 40000, 400, 16000}, {0, 10, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(library_frame_size(c.width, c.height), std::make_pair(c.frame_width, c.frame_height));
  }
}

TEST(LocalFeatures, StoredFormRoundTripsAndRefusesDamagedBytes) {
  const LocalFeatures f = library_local_features(blocks(512, 384, 7));
  ASSERT_GT(f.size(), 100u);
  EXPECT_LE(f.size(), 176u);
  const std::string bytes = encode_local_features(f);
  // Six header bytes carry the frame size, followed by four position bytes and one descriptor for
  // each keypoint.
  EXPECT_EQ(bytes.size(), 6 + f.size() * (4 + LOCAL_DESCRIPTOR_BYTES));
  auto back = decode_local_features(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->frame_width, 512);
  EXPECT_EQ(back->frame_height, 384);
  EXPECT_EQ(back->x, f.x);
  EXPECT_EQ(back->y, f.y);
  EXPECT_EQ(back->descriptors, f.descriptors);

  std::string outside = bytes;
  outside[6] = char(0xff), outside[7] = char(0xff);  // first keypoint's x beyond the frame
  // The inputs are, in turn: empty, a header cut short, one byte missing, one byte too many, and a
  // keypoint outside its frame.
  for (const std::string& bad : {std::string(), bytes.substr(0, 5), bytes.substr(0, bytes.size() - 1), bytes + "x", outside})
    EXPECT_FALSE(decode_local_features(bad)) << bad.size();
  // A set with no keypoints must still encode and decode.
  EXPECT_TRUE(decode_local_features(encode_local_features(LocalFeatures{})));
}

TEST(LocalFeatures, AFlatOrTinyPictureHasNone) {
  EXPECT_EQ(library_local_features(Image(512, 384, 1)).size(), 0u);
  EXPECT_EQ(library_local_features(blocks(20, 20, 1)).size(), 0u);
  EXPECT_EQ(query_local_features(Image(10, 10, 3)).size(), 0u);
}

}  // namespace
}  // namespace kelo::analysis

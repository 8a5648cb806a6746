/*
 * Exercises the tiling of tall pictures into overlapping vertical windows and the fingerprints
 * computed for each window. region_tile_windows depends on the picture size and on Settings (tile
 * factors, overlap, tile cap), which tests swap through ScopedSettings for the length of a scope.
 * normalized_region_dimensions scales wide sources to width 1400 before tiling. Each tile's
 * features must equal those of its crop, and query extraction must give the same tiles from
 * encoded bytes.
 */
#include <gtest/gtest.h>

#include "analysis/encode.h"
#include "analysis/fingerprint.h"
#include "analysis/regions.h"
#include "core/settings.h"

namespace kelo::analysis {
namespace {

// Collects the start rows of the windows, keeping only windows of the given height unless height
// is 0.
std::vector<int> starts_of(const std::vector<RegionWindow>& windows, int height = 0) {
  std::vector<int> out;
  for (const auto& w : windows)
    if (height == 0 || w.height == height) out.push_back(w.y);
  return out;
}

TEST(RegionTileWindows, FollowTheTilingRule) {
  struct Case {
    int width, height;
    size_t count;
    std::vector<RegionWindow> first;
  };
  // At 1400×6000 the windows come in three heights and are listed by start row; each height steps
  // by half its height (0, 1015, 2030 for 2030). At 400×2200 the last start is 1300 = 2200 − 900,
  // so the final window ends on the bottom row. Below 2200 rows, or with no width, there are none.
  const Case cases[] = {
      {1400, 6000, 14,
       {{0, 0, 1400, 2030}, {0, 0, 1400, 2240}, {0, 0, 1400, 2600}, {0, 1015, 1400, 2030},
        {0, 1120, 1400, 2240}, {0, 1300, 1400, 2600}, {0, 2030, 1400, 2030}}},
      {400, 2200, 4, {{0, 0, 400, 900}, {0, 450, 400, 900}, {0, 900, 400, 900}, {0, 1300, 400, 900}}},
      {750, 1800, 0, {}},
      {10, 2199, 0, {}},      // below the minimum height, however narrow
      {1000, 2400, 7, {}},    // ratio exactly 2.4
      {0, 5000, 0, {}},
      {-5, 5000, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto windows = region_tile_windows(c.width, c.height);
    EXPECT_EQ(windows.size(), c.count);
    for (size_t i = 0; i < c.first.size() && i < windows.size(); ++i) EXPECT_EQ(windows[i], c.first[i]) << i;
  }
  // Two factors clamping to the same height give one set of windows; starts may lie one
  // pixel apart where the grid does not end on the last start.
  EXPECT_EQ(starts_of(region_tile_windows(916, 2200), 1466), (std::vector<int>{0, 733, 734}));
}

TEST(RegionTileWindows, ReduceWideSourcesAndCapTheTileCount) {
  // 3000 wide scales by 1400/3000, so 12000 rows become 5600.
  EXPECT_EQ(normalized_region_dimensions(3000, 12000), (std::pair<int, int>{1400, 5600}));
  EXPECT_EQ(expected_region_tile_count(3000, 12000), 13);
  EXPECT_EQ(normalized_region_dimensions(1401, 1), (std::pair<int, int>{1400, 1}));  // at least 1
  EXPECT_EQ(normalized_region_dimensions(2800, 3), (std::pair<int, int>{1400, 2}));  // 1.5 -> 2
  EXPECT_EQ(normalized_region_dimensions(2800, 5), (std::pair<int, int>{1400, 2}));  // 2.5 -> 2
  EXPECT_EQ(normalized_region_dimensions(0, 100), (std::pair<int, int>{0, 0}));
  EXPECT_EQ(normalized_region_dimensions(-1, -1), (std::pair<int, int>{0, 0}));

  // A huge cap gives the full list to compare against. The inner scope restores the defaults,
  // whose cap the next assertion shows is 120.
  Settings unlimited = settings();
  unlimited.region_index_max_tiles = 1000000;
  std::vector<RegionWindow> all;
  {
    ScopedSettings scoped(unlimited);
    all = region_tile_windows(1400, 100000);
  }
  ASSERT_GT(all.size(), 120u);
  auto capped = region_tile_windows(1400, 100000);
  ASSERT_EQ(capped.size(), 120u);
  // The capped list keeps both the first and the last window of the full list.
  EXPECT_EQ(capped.front(), all.front());
  EXPECT_EQ(capped.back(), all.back());

  Settings one = settings();
  one.region_index_max_tiles = 1;
  ScopedSettings scoped(one);
  EXPECT_EQ(region_tile_windows(1400, 100000), std::vector<RegionWindow>{all.front()});
}

// With no positive tile factor the height falls back to twice the width: 500 gives 1000.
TEST(RegionTileWindows, FallBackToTwiceTheWidthWithoutUsableFactors) {
  Settings s = settings();
  s.region_index_tile_factors = {0.0, -1.0};
  s.region_index_overlap = 2.0;  // used as 0.85
  ScopedSettings scoped(s);
  auto windows = region_tile_windows(500, 3000);
  ASSERT_FALSE(windows.empty());
  EXPECT_EQ(windows[0].height, 1000);
  // An overlap of 0.85 leaves a step of 15 percent of 1000, which is 150.
  EXPECT_EQ(windows[1].y, 150);  // step round(1000 * 0.15)
}

TEST(RegionFeatures, EachTileIsTheFingerprintOfItsCrop) {
  Image tall(600, 2400, 3);
  for (int y = 0; y < tall.height; ++y)
    for (int x = 0; x < tall.width; ++x) {
      uint8_t* p = tall.row(y) + 3 * x;
      // Three unrelated patterns, so crops at different heights get different fingerprints.
      p[0] = uint8_t(x * 255 / 600), p[1] = uint8_t(y / 10), p[2] = uint8_t((x ^ y) & 255);
    }
  auto tiles = extract_region_features_from_image(tall);
  auto windows = region_tile_windows(600, 2400);
  ASSERT_EQ(tiles.size(), windows.size());
  ASSERT_FALSE(tiles.empty());
  for (size_t i = 0; i < tiles.size(); ++i) {
    EXPECT_EQ(tiles[i].region_index, int(i));
    EXPECT_EQ((RegionWindow{tiles[i].x, tiles[i].y, tiles[i].width, tiles[i].height}), windows[i]);
  }
  const auto& t = tiles[1];
  Image crop(t.width, t.height, 3);
  // The tile spans the full 600-pixel width, so its rows are one contiguous run starting at row
  // t.y and can be copied in a single pass.
  std::copy(tall.row(t.y), tall.row(t.y) + crop.pixels.size(), crop.pixels.begin());
  ImageFeatures direct = extract_features_from_image(crop);
  EXPECT_EQ(t.features.phash, direct.phash);
  EXPECT_EQ(t.features.dhash, direct.dhash);
  EXPECT_EQ(t.features.color, direct.color);

  // A query is decoded once and gives the same whole fingerprint and tiles.
  QueryFeatures q = extract_query_features_from_bytes(encode_png(tall));
  EXPECT_EQ(q.features.phash, extract_features_from_image(tall).phash);
  ASSERT_EQ(q.regions.size(), tiles.size());
  EXPECT_EQ(q.regions[3].features.dhash, tiles[3].features.dhash);
  // An ordinary photo has no tiles.
  EXPECT_TRUE(extract_query_features_from_bytes(encode_jpeg(Image(300, 200, 3), 90)).regions.empty());
}

}  // namespace
}  // namespace kelo::analysis

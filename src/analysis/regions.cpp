/*
 * Cuts tall pictures into overlapping full-width horizontal tiles and extracts features for each
 * tile. Settings decide whether a picture qualifies, how wide the region source may be, the tile
 * heights, the overlap and the most tiles kept. The picture is normalised and reduced to the
 * source width, then region_tile_windows lays out the tiles, and each tile is copied and passed to
 * extract_features_from_normalized. The path opener can be replaced at run time under a mutex, and
 * callers take a shared_ptr copy, so a call in progress keeps the opener it started with.
 */
#include "analysis/regions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "analysis/decode.h"
#include "analysis/normalize.h"
#include "analysis/resample.h"
#include "core/rounding.h"
#include "core/settings.h"

namespace kelo::analysis {

namespace regions_detail {

template <typename T>
T clamp_between(T v, T lo, T hi) {
  // With lo 10 and hi 3, the value 5 gives min(10, 3) = 3.
  return std::min(std::max(v, lo), hi);  // hi wins when the bounds cross, as configured
}

int round_to_int(double v) { return int(round_half_even(v)); }

// round(num / den) with halves to even, exactly, for non-negative integers.
int64_t round_ratio(int64_t num, int64_t den) {
  int64_t q = num / den, r = num % den;
  // Halves go to the even quotient: 5/2 gives q=2 with r=1 and stays 2, while 7/2 gives q=3 and
  // rises to 4.
  if (2 * r > den || (2 * r == den && (q & 1))) ++q;
  return q;
}

std::mutex opener_mutex;  // guards region_opener
std::shared_ptr<const ImageOpener> region_opener;

}  // namespace regions_detail

bool should_index_regions(int width, int height) {
  if (width <= 0 || height <= 0) return false;
  const Settings& s = settings();
  return height >= s.region_index_min_height &&
         double(height) / double(std::max(1, width)) >= s.region_index_min_aspect;
}

std::pair<int, int> normalized_region_dimensions(int width, int height) {
  width = std::max(0, width);
  height = std::max(0, height);
  if (width == 0 || height == 0) return {0, 0};
  const int w_max = std::max(1, settings().region_index_source_max_width);
  if (width > w_max) {
    // The product is taken in 64 bits so that it cannot overflow int. For example, 3000×9000 with
    // a limit of 1000 gives a height of 3000.
    const double h = double(int64_t(height) * w_max) / double(width);
    return {w_max, std::max(1, regions_detail::round_to_int(h))};
  }
  return {width, height};
}

std::vector<RegionWindow> region_tile_windows(int width, int height) {
  using regions_detail::clamp_between;
  using regions_detail::round_to_int;
  std::vector<RegionWindow> windows;
  if (!should_index_regions(width, height)) return windows;
  const Settings& s = settings();
  std::vector<int> heights;
  const std::vector<double> default_factors{2.0};
  const auto& factors = s.region_index_tile_factors.empty() ? default_factors : s.region_index_tile_factors;
  for (double f : factors) {
    // Zero, negative and NaN factors all fail this test and are skipped.
    if (!(f > 0)) continue;
    // The tile height is width × factor, bounded by the configured limits and then by the picture
    // height. For example, a width of 800 with factor 2 gives 1600. Equal heights are kept only
    // once.
    int t = clamp_between(round_to_int(width * f), s.region_index_tile_min_height, s.region_index_tile_max_height);
    t = clamp_between(t, 1, height);
    if (std::find(heights.begin(), heights.end(), t) == heights.end()) heights.push_back(t);
  }
  // When every factor was rejected, the tile height falls back to twice the width, capped at the
  // picture height.
  if (heights.empty()) heights.push_back(std::max(1, std::min(height, round_to_int(width * 2.0))));
  const double overlap = clamp_between(s.region_index_overlap, 0.0, 0.85);
  std::set<std::pair<int, int>> seen;
  for (int t : heights) {
    // For example, t=1600 with overlap 0.5 gives a step of 800. Capping overlap at 0.85 keeps the
    // step at least 15% of t.
    const int step = std::max(1, round_to_int(t * (1 - overlap)));
    const int last = std::max(0, height - t);
    auto add = [&](int y) {
      if (seen.insert({y, t}).second) windows.push_back({0, y, width, t});
    };
    int y = 0;
    for (; y <= last; y += step) add(y);
    // After the loop, y - step is the last start that was added. If it falls short of the bottom
    // start, one more window flush with the bottom is added. For example, with height 4000, t=1600
    // and step 700, the starts are 0, 700, 1400 and 2100, and then 2400 is added.
    if ((y - step) != last) add(last);
  }
  // Tiles are ordered by top edge, then by height, and each tile's region_index follows this
  // order.
  std::stable_sort(windows.begin(), windows.end(), [](const RegionWindow& a, const RegionWindow& b) {
    return a.y != b.y ? a.y < b.y : a.height < b.height;
  });
  const int64_t count = int64_t(windows.size()), limit = s.region_index_max_tiles;
  if (count > limit) {
    // A limit of 1 or less keeps only the topmost window.
    if (limit <= 1) {
      windows.resize(1);
      return windows;
    }
    // Evenly spaced positions from the first to the last window, both kept.
    std::vector<RegionWindow> kept;
    int64_t previous = -1;
    for (int64_t i = 0; i < limit; ++i) {
      // For example, count=10 and limit=4 give positions 0, 3, 6 and 9.
      const int64_t p = regions_detail::round_ratio(i * (count - 1), limit - 1);
      if (p != previous) kept.push_back(windows[size_t(p)]);  // positions never decrease
      previous = p;
    }
    windows = std::move(kept);
  }
  return windows;
}

int expected_region_tile_count(int width, int height) {
  auto [w, h] = normalized_region_dimensions(width, height);
  // Counts tiles for the reduced size, which is the size region_features_of_source is later given.
  return int(region_tile_windows(w, h).size());
}

Image reduce_region_source(Image normalized) {
  auto [w, h] = normalized_region_dimensions(normalized.width, normalized.height);
  // An empty picture (w == 0) and one already within the width limit come back unchanged.
  if (w > 0 && (w != normalized.width || h != normalized.height)) return resize_lanczos(normalized, w, h);
  return normalized;
}

Image normalize_region_source_image(Image image) { return reduce_region_source(normalize_image(std::move(image))); }

void install_region_source_opener(ImageOpener opener) {
  std::lock_guard lock(regions_detail::opener_mutex);
  // An empty opener clears the override, so the installed default opener is used again.
  regions_detail::region_opener = opener ? std::make_shared<const ImageOpener>(std::move(opener)) : nullptr;
}

Image open_region_source_image(const std::string& path, bool generate_design_preview) {
  std::shared_ptr<const ImageOpener> opener;
  {
    std::lock_guard lock(regions_detail::opener_mutex);
    // The copy is taken under the lock and the call is made outside it, so a slow open does not
    // block install_region_source_opener.
    opener = regions_detail::region_opener;
  }
  if (opener) return (*opener)(path, generate_design_preview);
  return open_image_with_installed_opener(path, generate_design_preview);
}

std::vector<RegionFeatures> region_features_of_source(const Image& source) {
  std::vector<RegionFeatures> out;
  const auto windows = region_tile_windows(source.width, source.height);
  out.reserve(windows.size());
  int index = 0;
  for (const RegionWindow& w : windows) {
    // Full-width windows: the crop is a run of whole rows, and a crop of a normalised
    // picture is normalised already.
    Image crop = Image::uninitialized(w.width, w.height, source.channels);
    // Rows of the source are contiguous, so the crop is the width×height×channels bytes that start
    // at row w.y.
    std::copy(source.row(w.y), source.row(w.y) + crop.pixels.size(), crop.pixels.begin());
    RegionFeatures r;
    r.region_index = index++;
    r.x = w.x, r.y = w.y, r.width = w.width, r.height = w.height;
    r.features = extract_features_from_normalized(crop);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<RegionFeatures> extract_region_features_from_image(Image image) {
  return region_features_of_source(normalize_region_source_image(std::move(image)));
}

std::vector<RegionFeatures> extract_region_features_from_path(const std::string& path, bool generate_design_preview) {
  return extract_region_features_from_image(open_region_source_image(path, generate_design_preview));
}

QueryFeatures extract_query_features_from_bytes(std::string_view data) {
  // The whole-picture features use the full normalised image. Only the region tiles use the
  // reduced copy.
  Image normalized = normalize_image(decode_image_bytes(data, "<upload>"));
  QueryFeatures q;
  q.features = extract_features_from_normalized(normalized);
  // The original size is passed here because expected_region_tile_count does the reduction itself.
  if (expected_region_tile_count(normalized.width, normalized.height) > 0)
    q.regions = region_features_of_source(reduce_region_source(std::move(normalized)));
  return q;
}

}  // namespace kelo::analysis

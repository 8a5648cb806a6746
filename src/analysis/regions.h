// Region tiles of tall pictures (long web pages, scrolling posters): overlapping full-width
// tiles of a few heights, each fingerprinted like a picture of its own, so that a query
// showing one screen of such a picture still finds it. The tiling is part of the stored
// index: an expected tile count must always equal what cutting the picture yields.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/features.h"
#include "analysis/fingerprint.h"
#include "analysis/image.h"

namespace kelo::analysis {

struct RegionWindow {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const RegionWindow&) const = default;
};

// Whether a picture of that size gets tiles (REGION_INDEX_MIN_HEIGHT, REGION_INDEX_MIN_ASPECT).
bool should_index_regions(int width, int height);
// Size of the region source of a picture of that size: reduced to
// REGION_INDEX_SOURCE_MAX_WIDTH when wider, height in proportion (halves to even, at least 1).
std::pair<int, int> normalized_region_dimensions(int width, int height);
// Tile windows of a region source of that size, in tile order (the index of a window is its
// region_index).
std::vector<RegionWindow> region_tile_windows(int width, int height);
// Number of tiles a picture of that size gets.
int expected_region_tile_count(int width, int height);

// The picture tiles are cut from: normalised, then reduced to the maximum width.
Image normalize_region_source_image(Image image);
// Reduces an already normalised picture to the region source.
Image reduce_region_source(Image normalized);

// A picture of a library file to cut tiles from. The default opens it like a fingerprint
// does (the installed ImageOpener); the design-file support installs one that renders
// Photoshop and Illustrator documents sharper for the tiles.
void install_region_source_opener(ImageOpener opener);
Image open_region_source_image(const std::string& path, bool generate_design_preview = true);

// Tiles of a decoded picture or of a file; empty when the picture is not tall enough.
std::vector<RegionFeatures> extract_region_features_from_image(Image image);
std::vector<RegionFeatures> extract_region_features_from_path(const std::string& path,
                                                              bool generate_design_preview = true);
// Tiles of a region source (already normalised and reduced).
std::vector<RegionFeatures> region_features_of_source(const Image& source);

struct QueryFeatures {
  ImageFeatures features;
  std::vector<RegionFeatures> regions;
};
// An uploaded query: decoded once (format from the content), whole fingerprint and tiles
// from that one picture. Throws UnidentifiedImageError for bytes that are no picture.
QueryFeatures extract_query_features_from_bytes(std::string_view data);

}  // namespace kelo::analysis

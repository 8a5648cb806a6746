// The fingerprint records: what the index stores per file and per region tile, and what a
// query is reduced to.
#pragma once
#include <string>
#include <vector>

namespace kelo::analysis {

struct ImageFeatures {
  int width = 0;   // after EXIF orientation
  int height = 0;
  std::string phash;           // 16 lowercase hex digits
  std::string dhash;           // 16 lowercase hex digits
  std::vector<double> color;   // 64 bin shares, each rounded to 6 decimals
};

struct RegionFeatures {
  int region_index = 0;
  int x = 0, y = 0, width = 0, height = 0;  // window in pixels of the region source
  ImageFeatures features;
};

}  // namespace kelo::analysis

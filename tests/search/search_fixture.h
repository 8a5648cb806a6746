// Shared pieces of the search tests: a scratch folder with an index database, fingerprints
// whose score against the standard query is known in advance, and synthetic caches.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "analysis/features.h"
#include "index_store/db.h"
#include "index_store/schema.h"
#include "index_store/writes.h"
#include "search/search_cache.h"

namespace kelo::search::testing {

namespace fs = std::filesystem;

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kelo-search-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string db_file() const { return (dir_ / "image_index.sqlite3").string(); }

  fs::path dir_;
};

// The standard query: 800×600, fixed hashes, all colour in the first bin.
inline analysis::ImageFeatures standard_query() {
  analysis::ImageFeatures q;
  q.width = 800;
  q.height = 600;
  q.phash = "0123456789abcdef";
  q.dhash = "fedcba9876543210";
  q.color.assign(64, 0.0);
  q.color[0] = 1.0;
  return q;
}

// A fingerprint that scores `score` against the standard query (same hashes and aspect ratio,
// colour cosine chosen): score = 0.77 + 0.23 × cosine, for scores from 0.77 to 1.
inline analysis::ImageFeatures features_scoring(double score, int width = 800, int height = 600) {
  analysis::ImageFeatures f = standard_query();
  f.width = width;
  f.height = height;
  const double cos = (score - 0.77) / 0.23;
  f.color.assign(64, 0.0);
  f.color[0] = cos;
  f.color[1] = std::sqrt(std::max(0.0, 1 - cos * cos));
  return f;
}

inline int64_t write_image(index_store::Connection& con, const std::string& path, const analysis::ImageFeatures& f,
                           int64_t size = 1000) {
  return index_store::upsert_image(con, path, index_store::FileStat{size, 1}, f);
}

inline analysis::RegionFeatures tile(int index, int y, int height, const analysis::ImageFeatures& f, int width = 800) {
  analysis::RegionFeatures r;
  r.region_index = index;
  r.y = y;
  r.width = width;
  r.height = height;
  r.features = f;
  return r;
}

// A random cache: `images` images under `folders` folders, a tenth of them with up to 4 tiles,
// uniform hashes and histograms (so that scores spread as in a real library of unrelated
// pictures), and a few near-copies of `near` so that the best hits stand out.
inline std::shared_ptr<const SearchCache> random_cache(size_t images, int folders, unsigned seed,
                                                       const analysis::ImageFeatures* near = nullptr) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> unit(0, 1);
  SearchCacheBuilder b;
  float color[64];
  for (size_t i = 0; i < images; ++i) {
    const int64_t id = static_cast<int64_t>(i) + 1;
    std::string path = "/lib/d" + std::to_string(i % static_cast<size_t>(folders)) + "/" + std::to_string(id) + ".jpg";
    for (float& c : color) c = unit(rng);
    uint64_t ph = rng(), dh = rng();
    if (near && i % 97 == 0) {  // differs from the query in a few bits only
      ph = std::stoull(near->phash, nullptr, 16) ^ (rng() & rng() & rng());
      dh = std::stoull(near->dhash, nullptr, 16) ^ (rng() & rng() & rng());
    }
    b.add_image(id, path, std::to_string(id) + ".jpg", 1000 + id, 100 + static_cast<int64_t>(rng() % 5900),
                100 + static_cast<int64_t>(rng() % 5900), ph, dh, i % 53 == 7 ? nullptr : color);
    if (i % 10 == 3) {
      for (int t = 0; t < 1 + static_cast<int>(rng() % 4); ++t) {
        for (float& c : color) c = unit(rng);
        b.add_tile(id, path, t * 450, 1000, 1400 + t, rng(), rng(), color);
      }
    }
  }
  return b.finish(DbSignature{});
}

}  // namespace kelo::search::testing

// Shared pieces of the index-store tests: a scratch folder per test and fingerprints that
// differ by a seed, so rows written by one step can be told from those of the next.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "analysis/features.h"
#include "core/data_dir.h"
#include "index_store/db.h"

namespace kelo::index_store::testing {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kelo-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // connect_db prepares the data directory; keep it inside the scratch folder.
    data_dir_.emplace(dir_ / "data");
  }
  void TearDown() override {
    data_dir_.reset();
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::string db_file() const { return (dir_ / "image_index.sqlite3").string(); }

  fs::path dir_;
  std::optional<ScopedDataDir> data_dir_;
};

inline analysis::ImageFeatures features_with_seed(int seed, int width = 800, int height = 600) {
  analysis::ImageFeatures f;
  f.width = width;
  f.height = height;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016x", seed);
  f.phash = hex;
  std::snprintf(hex, sizeof hex, "%016x", seed * 7 + 1);
  f.dhash = hex;
  f.color.assign(64, 0.0);
  f.color[static_cast<size_t>(seed) % 64] = 0.75;
  f.color[(static_cast<size_t>(seed) + 1) % 64] = 0.25;
  return f;
}

inline std::vector<analysis::RegionFeatures> tiles_with_seed(int count, int seed) {
  std::vector<analysis::RegionFeatures> tiles;
  for (int i = 0; i < count; ++i) {
    analysis::RegionFeatures r;
    r.region_index = i;
    r.x = 0;
    r.y = i * 450;
    r.width = 1400;
    r.height = 900;
    r.features = features_with_seed(seed + i, 1400, 900);
    tiles.push_back(r);
  }
  return tiles;
}

// One integer the query yields (the first column of its first row).
inline std::int64_t query_int(Connection& con, const std::string& sql) {
  Statement stmt = con.prepare(sql);
  EXPECT_TRUE(stmt.step()) << sql;
  return stmt.int64(0);
}

inline std::string query_text(Connection& con, const std::string& sql) {
  Statement stmt = con.prepare(sql);
  EXPECT_TRUE(stmt.step()) << sql;
  return stmt.text(0);
}

}  // namespace kelo::index_store::testing

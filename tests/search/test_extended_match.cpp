// The extended match on a real index of real files: mirrored copies, details and screens of
// a tall page found with their kind and place; unrelated pictures not raised; an index made
// before local features existed still searched, and filled in by the next run.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "analysis/encode.h"
#include "analysis/normalize.h"
#include "core/data_dir.h"
#include "index_store/local_feature_store.h"
#include "index_store/schema.h"
#include "indexing/run.h"
#include "search/extended_match.h"
#include "search_fixture.h"

namespace kelo::search {
namespace extended_match_test {

using testing::SearchTest;
namespace fs = std::filesystem;

// A picture full of corners: rectangles and discs of random colours on a soft gradient,
// different for every seed.
analysis::Image textured(int width, int height, uint32_t seed) {
  std::mt19937 rng(seed);
  analysis::Image img(width, height, 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* px = img.row(y) + size_t(x) * 3;
      px[0] = uint8_t(60 + (x * 80) / width);
      px[1] = uint8_t(70 + (y * 60) / height);
      px[2] = uint8_t(90 + ((x + y) * 40) / (width + height));
    }
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int shapes = width * height / 1500;
  for (int k = 0; k < shapes; ++k) {
    const int cx = pick(0, width - 1), cy = pick(0, height - 1);
    const int rw = pick(4, std::max(6, width / 14)), rh = pick(4, std::max(6, width / 14));
    const uint8_t c[3] = {uint8_t(pick(0, 255)), uint8_t(pick(0, 255)), uint8_t(pick(0, 255))};
    const bool disc = pick(0, 2) == 0;
    for (int y = std::max(0, cy - rh); y < std::min(height, cy + rh); ++y)
      for (int x = std::max(0, cx - rw); x < std::min(width, cx + rw); ++x) {
        if (disc && (x - cx) * (x - cx) * rh * rh + (y - cy) * (y - cy) * rw * rw > rw * rw * rh * rh) continue;
        std::copy(c, c + 3, img.row(y) + size_t(x) * 3);
      }
  }
  return img;
}

analysis::Image crop(const analysis::Image& src, int x, int y, int width, int height) {
  analysis::Image out(width, height, src.channels);
  for (int r = 0; r < height; ++r)
    std::copy_n(src.row(y + r) + size_t(x) * size_t(src.channels), size_t(width) * size_t(src.channels), out.row(r));
  return out;
}

void write_png(const fs::path& p, const analysis::Image& img) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << analysis::encode_png(img);
}

class ExtendedMatch : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    data_.emplace(dir_ / "data");
    photo_ = textured(900, 700, 1);
    page_ = textured(700, 3600, 2);
    write_png(lib() / "photo.png", photo_);
    write_png(lib() / "page.png", page_);
    for (uint32_t s = 3; s < 6; ++s) write_png(lib() / ("other" + std::to_string(s) + ".png"), textured(800, 600, s));
  }
  void TearDown() override {
    data_.reset();
    SearchTest::TearDown();
  }
  fs::path lib() const { return dir_ / "lib"; }
  void index() { indexing::index_library(lib().string(), db_file()); }
  Json search(const analysis::Image& query, bool extended) {
    Json results;
    search_query_picture(query, 10, db_file(), {}, 0.0, std::nullopt, extended, results);
    return results;
  }
  long local_rows() {
    auto con = index_store::connect_db(db_file());
    if (!index_store::has_local_feature_table(con)) return -1;
    auto stmt = con.prepare("SELECT COUNT(*) FROM image_local_features");
    return stmt.step() ? long(stmt.int64(0)) : -1;
  }

  std::optional<ScopedDataDir> data_;
  analysis::Image photo_, page_;
};

TEST_F(ExtendedMatch, FindsMirroredCopiesDetailsAndScreensWithTheirKindAndPlace) {
  index();
  struct Case {
    const char* what;
    analysis::Image query;
    const char* file;
    const char* kind;
    MatchRect rect;  // expected place in the library picture
  };
  const Case cases[] = {
      {"mirrored", analysis::apply_orientation(photo_, 2), "photo.png", "mirrored", {0, 0, 900, 700}},
      {"detail at the top-left corner", crop(photo_, 0, 0, 405, 315), "photo.png", "detail", {0, 0, 405, 315}},
      {"detail low right", crop(photo_, 430, 330, 405, 315), "photo.png", "detail", {430, 330, 405, 315}},
      {"screen of the tall page", crop(page_, 0, 1400, 700, 455), "page.png", "tile", {0, 1400, 700, 455}},
      {"screen at the foot of the page", crop(page_, 0, 3145, 700, 455), "page.png", "tile", {0, 3145, 700, 455}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json hits = search(c.query, true);
    ASSERT_FALSE(hits.empty());
    const Json& top = hits[0];
    EXPECT_EQ(fs::path(top["path"].get<std::string>()).filename(), c.file);
    EXPECT_EQ(top["match_kind"], c.kind);
    EXPECT_GE(top["score"].get<double>(), 80.0);
    ASSERT_TRUE(top.contains("match_rect"));
    const Json& r = top["match_rect"];
    const double tol_x = 0.05 * top["width"].get<double>(), tol_y = 0.05 * std::min(top["height"].get<double>(), 2000.0);
    EXPECT_NEAR(r["x"].get<double>(), c.rect.x, tol_x);
    EXPECT_NEAR(r["y"].get<double>(), c.rect.y, tol_y);
    EXPECT_NEAR(r["width"].get<double>(), c.rect.width, tol_x);
    EXPECT_NEAR(r["height"].get<double>(), c.rect.height, tol_y);
  }
}

TEST_F(ExtendedMatch, LeavesUnrelatedPicturesAtTheirFingerprintScoreAndPlainSearchUnchanged) {
  index();
  const analysis::Image stranger = textured(800, 600, 77);
  Json plain = search(stranger, false);
  Json extended = search(stranger, true);
  // Without the option: exactly the fingerprint search, record for record.
  analysis::QueryFeatures q;
  q.features = analysis::extract_features_from_image(stranger);
  EXPECT_EQ(plain, search_similar_multi(q.regions, q.features, 10, db_file(), {}, 0.0, std::nullopt));
  ASSERT_FALSE(extended.empty());
  std::map<int64_t, double> plain_scores;
  for (const Json& h : plain) plain_scores[h["id"].get<int64_t>()] = h["score"].get<double>();
  for (const Json& h : extended) {
    SCOPED_TRACE(h["path"].get<std::string>());
    ASSERT_TRUE(plain_scores.count(h["id"].get<int64_t>()));
    EXPECT_LE(h["score"].get<double>(), plain_scores[h["id"].get<int64_t>()]);
    // Only the fingerprint search's own kinds: nothing was confirmed by keypoints.
    EXPECT_TRUE(h["match_kind"] == "whole" || h["match_kind"] == "tile") << h["match_kind"];
  }
  EXPECT_FALSE(plain[0].contains("match_kind"));
}

// A sure match ends the search early; the other copies of the same picture, next to it in
// the lists, must still be confirmed and shown.
TEST_F(ExtendedMatch, ConfirmsEveryCopyOfASurelyMatchedPicture) {
  write_png(lib() / "copies" / "a" / "photo.png", photo_);
  write_png(lib() / "copies" / "b" / "photo.png", photo_);
  index();
  for (const bool mirrored : {false, true}) {
    SCOPED_TRACE(mirrored ? "mirrored" : "as it is");
    Json hits = search(mirrored ? analysis::apply_orientation(photo_, 2) : photo_, true);
    int copies = 0;
    for (const Json& h : hits)
      if (fs::path(h["path"].get<std::string>()).filename() == "photo.png" && h["score"].get<double>() >= 80.0) {
        ++copies;
        EXPECT_EQ(h["match_kind"], mirrored ? "mirrored" : "whole");
      }
    EXPECT_EQ(copies, 3);
  }
}

// The geometric check on made-up keypoints: the query's keypoints are library keypoints moved
// by a known transform, among as many unrelated ones. Upright copies at any scale and place
// are confirmed with their outline; a turned copy is not (copies of pictures are upright).
TEST(ExtendedMatchGeometry, ConfirmsUprightCopiesWithTheirOutlineAndNotTurnedOnes) {
  std::mt19937 rng(11);
  analysis::LocalFeatures library;
  library.frame_width = 512, library.frame_height = 384;
  for (int k = 0; k < 176; ++k) {
    library.x.push_back(uint16_t(rng() % 512));
    library.y.push_back(uint16_t(rng() % 384));
    for (size_t b = 0; b < analysis::LOCAL_DESCRIPTOR_BYTES; ++b) library.descriptors.push_back(uint8_t(rng()));
  }
  struct Case {
    const char* what;
    double scale, angle;  // query = scale × rotation × (library − corner)
    MatchRect region;     // the part of the library picture the query shows
    bool verified;
  };
  const Case cases[] = {
      {"whole, halved", 0.5, 0.0, {0, 0, 512, 384}, true},
      {"detail, doubled", 2.0, 0.0, {96, 64, 256, 192}, true},
      {"detail at the corner, slightly turned", 1.6, 0.05, {256, 192, 256, 192}, true},
      {"whole, turned a quarter", 1.0, 1.5708, {0, 0, 512, 384}, false},
      {"whole, turned 30 degrees", 1.0, 0.5236, {0, 0, 512, 384}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    analysis::LocalFeatures query;
    query.frame_width = int(c.region.width * c.scale), query.frame_height = int(c.region.height * c.scale);
    const double cs = std::cos(c.angle), sn = std::sin(c.angle);
    for (size_t k = 0; k < library.size(); ++k) {
      const double lx = library.x[k] - c.region.x, ly = library.y[k] - c.region.y;
      if (lx < 0 || ly < 0 || lx >= c.region.width || ly >= c.region.height) continue;
      // Turned about the centre of the region, so that the keypoints stay in the frame.
      const double dx = lx - c.region.width / 2.0, dy = ly - c.region.height / 2.0;
      query.x.push_back(uint16_t(std::lround(c.scale * (cs * dx - sn * dy + c.region.width / 2.0))));
      query.y.push_back(uint16_t(std::lround(c.scale * (sn * dx + cs * dy + c.region.height / 2.0))));
      const uint8_t* d = &library.descriptors[k * analysis::LOCAL_DESCRIPTOR_BYTES];
      query.descriptors.insert(query.descriptors.end(), d, d + analysis::LOCAL_DESCRIPTOR_BYTES);
      query.descriptors[query.descriptors.size() - 1] ^= 0x11;  // a near copy, not an exact one
    }
    const size_t kept = query.size();
    for (size_t k = 0; k < kept; ++k) {
      query.x.push_back(uint16_t(rng() % uint32_t(query.frame_width)));
      query.y.push_back(uint16_t(rng() % uint32_t(query.frame_height)));
      for (size_t b = 0; b < analysis::LOCAL_DESCRIPTOR_BYTES; ++b) query.descriptors.push_back(uint8_t(rng()));
    }
    const Verification v = verify_local_match(query, library);
    EXPECT_EQ(v.verified, c.verified) << v.inliers << " inliers";
    if (!c.verified) continue;
    EXPECT_GE(v.inliers, int(kept) - 2);
    EXPECT_NEAR(v.rect.x, c.region.x, 6);
    EXPECT_NEAR(v.rect.y, c.region.y, 6);
    EXPECT_NEAR(v.rect.width, c.region.width, 10);
    EXPECT_NEAR(v.rect.height, c.region.height, 10);
  }
}

// A detail of an ordinary picture keeps few of its keypoints: four matches that agree on the
// geometry and whose descriptors are close confirm it. The same four matches with distant
// descriptors (as chance matches have), or on a view crowded with keypoints (a window of a
// page), do not; six close ones confirm there too.
TEST(ExtendedMatchGeometry, FewCloseMatchesConfirmADetailOfAnOrdinaryPictureOnly) {
  struct Case {
    const char* what;
    int library_keypoints, copied, flipped_bits;
    bool verified;
  };
  const Case cases[] = {
      {"four close matches", analysis::LIBRARY_KEYPOINTS, 4, 2, true},
      {"four distant matches", analysis::LIBRARY_KEYPOINTS, 4, 28, false},
      {"four close matches in a crowded view", 320, 4, 2, false},
      {"six close matches in a crowded view", 320, 6, 2, true},
  };
  const MatchRect region{128, 96, 256, 192};  // a quarter of the picture
  const double scale = 2.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937 rng(5);
    analysis::LocalFeatures library;
    library.frame_width = 512, library.frame_height = 384;
    for (int k = 0; k < c.library_keypoints; ++k) {
      library.x.push_back(uint16_t(rng() % 512));
      library.y.push_back(uint16_t(rng() % 384));
      for (size_t b = 0; b < analysis::LOCAL_DESCRIPTOR_BYTES; ++b) library.descriptors.push_back(uint8_t(rng()));
    }
    analysis::LocalFeatures query;
    query.frame_width = int(region.width * scale), query.frame_height = int(region.height * scale);
    // The first keypoints inside the region, spread enough to fix a geometry.
    for (size_t k = 0; k < library.size() && int(query.size()) < c.copied; ++k) {
      const int lx = library.x[k] - int(region.x), ly = library.y[k] - int(region.y);
      if (lx < 16 || ly < 16 || lx >= region.width - 16 || ly >= region.height - 16) continue;
      query.x.push_back(uint16_t(std::lround(scale * lx)));
      query.y.push_back(uint16_t(std::lround(scale * ly)));
      const uint8_t* d = &library.descriptors[k * analysis::LOCAL_DESCRIPTOR_BYTES];
      query.descriptors.insert(query.descriptors.end(), d, d + analysis::LOCAL_DESCRIPTOR_BYTES);
      for (int bit = 0; bit < c.flipped_bits; ++bit)
        query.descriptors[query.descriptors.size() - analysis::LOCAL_DESCRIPTOR_BYTES + size_t(bit) % 16] ^=
            uint8_t(1u << (bit / 16));
    }
    ASSERT_EQ(int(query.size()), c.copied);
    for (int k = 0; k < 60; ++k) {
      query.x.push_back(uint16_t(rng() % uint32_t(query.frame_width)));
      query.y.push_back(uint16_t(rng() % uint32_t(query.frame_height)));
      for (size_t b = 0; b < analysis::LOCAL_DESCRIPTOR_BYTES; ++b) query.descriptors.push_back(uint8_t(rng()));
    }
    const Verification v = verify_local_match(query, library);
    EXPECT_EQ(v.verified, c.verified) << v.inliers << " inliers, " << v.close_inliers << " close";
    EXPECT_EQ(v.inliers, c.copied);
    if (c.verified) EXPECT_NEAR(v.coverage, 0.25, 0.02);
  }
}

TEST_F(ExtendedMatch, AnIndexWithoutLocalFeaturesIsSearchedAndFilledInByTheNextRun) {
  index();
  ASSERT_EQ(local_rows(), 5);
  {
    // As an index made before local features existed.
    auto con = index_store::connect_db(db_file());
    con.exec("DROP TABLE image_local_features");
  }
  const analysis::Image detail = crop(photo_, 0, 0, 405, 315);
  Json before = search(detail, true);
  Json plain = search(detail, false);
  ASSERT_EQ(before.size(), plain.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(before[i]["id"], plain[i]["id"]);
    EXPECT_EQ(before[i]["score"], plain[i]["score"]);
  }
  EXPECT_EQ(local_rows(), -1) << "a search must not create the table";

  index();  // nothing changed on disk: only the local features are made
  EXPECT_EQ(local_rows(), 5);
  Json after = search(detail, true);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(fs::path(after[0]["path"].get<std::string>()).filename(), "photo.png");
  EXPECT_EQ(after[0]["match_kind"], "detail");

  // A file that leaves the library takes its local features with it at the next run.
  fs::remove(lib() / "other3.png");
  index();
  EXPECT_EQ(local_rows(), 4);
}

// The descriptor comparison has a plain, a popcnt and an AVX2 form; they must give the same
// nearest keypoint (the lowest position among equals) and distances, whatever the library's
// size (the AVX2 form steps by four) and with repeated descriptors.
TEST(ExtendedMatchKernels, AgreeOnNearestAndSecondNearest) {
  std::mt19937 rng(7);
  auto random_features = [&](size_t n) {
    analysis::LocalFeatures f;
    f.frame_width = f.frame_height = 100;
    f.x.assign(n, 1);
    f.y.assign(n, 1);
    f.descriptors.resize(n * analysis::LOCAL_DESCRIPTOR_BYTES);
    for (auto& b : f.descriptors) b = uint8_t(rng());
    return f;
  };
  for (size_t library_size : {0, 1, 3, 4, 7, 176, 2401}) {
    analysis::LocalFeatures library = random_features(library_size);
    analysis::LocalFeatures query = random_features(40);
    // Near copies of library descriptors (a few bits flipped) and exact repeats, so that
    // nearest, second nearest and ties all occur.
    for (size_t i = 0; i < library_size && i < 30; ++i) {
      const size_t from = (i * 37) % library_size;
      std::copy_n(&library.descriptors[from * 16], 16, &query.descriptors[i * 16]);
      if (i % 3 == 0) query.descriptors[i * 16 + i % 16] ^= uint8_t(1u << (i % 8));
      if (i % 5 == 0 && library_size > 4)
        std::copy_n(&library.descriptors[from * 16], 16, &library.descriptors[((from + 3) % library_size) * 16]);
    }
    const std::vector<int> plain = nearest_descriptors(query, library, 0);
    EXPECT_EQ(nearest_descriptors(query, library, 1), plain) << library_size;
    EXPECT_EQ(nearest_descriptors(query, library, 2), plain) << library_size;
    if (library_size == 0) {
      EXPECT_EQ(plain[0], -1);
    }
  }
}

}  // namespace extended_match_test
}  // namespace kelo::search

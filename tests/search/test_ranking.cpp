// The bounded ranking must give exactly the hits of scoring every candidate, and the array
// scores must be those of the one-row scoring.
#include <gtest/gtest.h>

#include <random>

#include "search/engine.h"
#include "search/scoring.h"
#include "search_fixture.h"

namespace kelo::search {
namespace {

using testing::random_cache;

// Builds query features from the given generator: phash and dhash are random 64-bit values written
// as 16 lowercase hex digits (the buffer holds 16 digits plus the terminator), the 64 colour
// values lie in [0, 1), and width and height each lie in 100..5999.
analysis::ImageFeatures random_query(std::mt19937_64& rng) {
  analysis::ImageFeatures q;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(rng()));
  q.phash = hex;
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(rng()));
  q.dhash = hex;
  std::uniform_real_distribution<double> unit(0, 1);
  q.color.resize(64);
  for (double& c : q.color) c = unit(rng);
  q.width = 100 + static_cast<int>(rng() % 5900);
  q.height = 100 + static_cast<int>(rng() % 5900);
  return q;
}

// Hits must agree in order as well as content: id, score, tile flag and tile row are compared
// position by position. The size check is an ASSERT, so a length mismatch returns before the loop
// can index past the shorter list.
void expect_same_hits(const std::vector<SearchHit>& a, const std::vector<SearchHit>& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].id, b[i].id) << what << " #" << i;
    EXPECT_EQ(a[i].score, b[i].score) << what << " #" << i;
    EXPECT_EQ(a[i].region, b[i].region) << what << " #" << i;
    EXPECT_EQ(a[i].region_y, b[i].region_y) << what << " #" << i;
  }
}

// Each query is ranked twice, bounded and full, under every limit, score floor and scope
// combination, and the two lists must be identical. Round 0 uses the features that were handed to
// random_cache.
TEST(BoundedRanking, GivesTheHitsOfScoringEveryCandidate) {
  std::mt19937_64 rng(11);
  analysis::ImageFeatures near_query = random_query(rng);
  auto cache = random_cache(60000, 300, 5, &near_query);
  // The scope cases include one path without and one with a trailing slash.
  struct Case { int limit; double min_score; std::optional<std::vector<std::string>> scope; };
  const Case cases[] = {
      {10, 0, std::nullopt},  {1, 0, std::nullopt},   {100, 0, std::nullopt},
      {10, 55, std::nullopt}, {10, 72.5, std::nullopt}, {20, 0, std::vector<std::string>{"/lib/d7", "/lib/d12/"}},
      {50, 0, std::vector<std::string>{"/lib"}},
  };
  for (int round = 0; round < 6; ++round) {
    analysis::ImageFeatures q = round == 0 ? near_query : random_query(rng);
    // A width of 0 makes the query carry no aspect term, which exercises the scoring without that
    // part.
    if (round == 5) q.width = 0;  // no aspect part at all
    for (const Case& c : cases) {
      auto bounded = search_cache_hits(*cache, q, c.limit, c.min_score, c.scope, RankingMethod::bounded);
      auto full = search_cache_hits(*cache, q, c.limit, c.min_score, c.scope, RankingMethod::full);
      expect_same_hits(bounded, full, "round " + std::to_string(round) + " limit " + std::to_string(c.limit));
      // Only when there is no score floor is the hit count sure to reach the limit, so the count
      // is checked just there.
      if (c.min_score == 0) {
        EXPECT_EQ(bounded.size(), static_cast<size_t>(c.limit));
      }
    }
  }
}

TEST(BoundedRanking, KeepsTheBestKWhenOneImageFillsTheTop) {
  // One image whose 120 tiles all beat every other candidate: the walk needs the best k
  // candidates exactly, not only the first few images.
  analysis::ImageFeatures q = testing::standard_query();
  // The builder gets 20000 images with random hashes and noisy colours. Index 42 becomes image id
  // 43 and also receives 1100 tiles that share one one-hot colour vector and whose dhash varies
  // only by t % 7.
  SearchCacheBuilder b;
  std::mt19937_64 rng(3);
  std::vector<float> exact(64, 0.0f);
  exact[0] = 1;
  std::vector<float> noise(64);
  for (int i = 0; i < 20000; ++i) {
    for (float& v : noise) v = static_cast<float>(rng() % 1000) / 1000.0f;
    std::string path = "/lib/" + std::to_string(i) + ".png";
    b.add_image(i + 1, path, "x", 1, 800, 600, rng(), rng(), noise.data());
    if (i == 42)
      for (int t = 0; t < 1100; ++t) b.add_tile(i + 1, path, t, 800, 600, 0x0123456789abcdefULL, 0xfedcba9876543210ULL ^ static_cast<uint64_t>(t % 7), exact.data());
  }
  auto cache = b.finish(DbSignature{});
  for (int limit : {3, 10}) {
    auto bounded = search_cache_hits(*cache, q, limit, 0, std::nullopt, RankingMethod::bounded);
    auto full = search_cache_hits(*cache, q, limit, 0, std::nullopt, RankingMethod::full);
    expect_same_hits(bounded, full, "limit " + std::to_string(limit));
    ASSERT_FALSE(bounded.empty());
    EXPECT_EQ(bounded[0].id, 43);
    // k = 1000 candidates are all tiles of image 43: the walk finds no second image.
    EXPECT_EQ(bounded.size(), 1u);
  }
}

TEST(ArrayScores, EqualTheOneRowScoring) {
  std::mt19937_64 rng(8);
  auto cache = random_cache(3000, 10, 9);
  for (int round = 0; round < 5; ++round) {
    analysis::ImageFeatures q = random_query(rng);
    PreparedQuery pq = prepare_query(q);
    // Each draw rebuilds cache row i as a text-based CandidateRow, with hex hashes and a JSON
    // colour list, so the array scorer and the one-row scorer see the same values.
    for (int n = 0; n < 200; ++n) {
      size_t i = rng() % cache->n;
      CandidateRow row;
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(cache->phash[i]));
      row.phash = hex;
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(cache->dhash[i]));
      row.dhash = hex;
      std::string json = "[";
      for (int j = 0; j < 64; ++j) json += (j ? "," : "") + std::to_string(cache->color_norm[i * 64 + j]);
      row.color_json = json + "]";
      // The scored size is stored only as its ratio: a height of 1 000 000 keeps it exact enough.
      row.width = static_cast<int64_t>(std::llround(cache->aspect_ratio[i] * 1000000));
      row.height = cache->aspect_ratio[i] == 0 ? 0 : 1000000;
      if (cache->color_zero[i]) continue;  // score_row refuses all-zero rows only through colour 0
      // The 2e-6 tolerance leaves room for std::to_string, which writes each float colour with
      // only six decimals.
      EXPECT_NEAR(score_candidate(*cache, pq, i), score_row(q, row), 2e-6) << i;
    }
  }
}

}  // namespace
}  // namespace kelo::search

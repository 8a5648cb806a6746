// The search engine over a real index database: the array search and the row-by-row search
// give the same hits, each image once with its best candidate, scopes, limits, minimums, the
// region-aware merge and the records handed to callers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "search/engine.h"
#include "search/scoring.h"
#include "search_fixture.h"

namespace kelo::search {
namespace {

using testing::features_scoring;
using testing::standard_query;
using testing::tile;
using testing::write_image;

std::vector<SearchHit> array_hits(const std::string& db, const analysis::ImageFeatures& q, int limit, double min_score,
                                  const ScopePaths& scope = std::nullopt) {
  return search_cache_hits(*get_search_cache(db), q, limit, min_score, scope);
}

std::vector<std::string> paths_of(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const SearchHit& h : hits) out.push_back(h.path);
  std::sort(out.begin(), out.end());
  return out;
}

class EngineTest : public testing::SearchTest {
 protected:
  // 79.96 and 79.94 in one folder; a tall image whose tile (91.2) beats its whole image (85.0);
  // an image with an unreadable histogram.
  void write_standard_index() {
    auto con = index_store::connect_db(db_file());
    write_image(con, "/lib/a/7996.png", features_scoring(0.7996));
    write_image(con, "/lib/a/7994.png", features_scoring(0.7994));
    write_image(con, "/lib/b/tall.png", features_scoring(0.85, 800, 4000));
    // Tiles cut from a 1400-wide copy of a 800×4000 picture would be taller; here the source
    // is 800 wide, so its height is 4000 too and the last window ends there.
    index_store::replace_image_regions(
        con, "/lib/b/tall.png",
        {tile(0, 0, 1400, features_scoring(0.80)), tile(1, 1000, 600, features_scoring(0.912)),
         tile(2, 2600, 1400, features_scoring(0.78))});
    write_image(con, "/lib/b/bad.png", standard_query());
    con.execute("UPDATE images SET color_json = 'not json' WHERE path = ?", std::string("/lib/b/bad.png"));
    con.commit();
  }
};

TEST_F(EngineTest, BothPathsApplyTheMinimumToTheRoundedPercentage) {
  write_standard_index();
  for (bool rows : {false, true}) {
    auto hits = rows ? row_search_hits(db_file(), standard_query(), 10, 80, std::nullopt)
                     : array_hits(db_file(), standard_query(), 10, 80);
    EXPECT_EQ(paths_of(hits), (std::vector<std::string>{"/lib/a/7996.png", "/lib/b/tall.png"})) << rows;
    for (const SearchHit& h : hits) {
      if (h.path == "/lib/a/7996.png") {
        EXPECT_EQ(h.score, 80.0);
      }
    }
  }
}

TEST_F(EngineTest, ListsAnImageOnceWithItsBestTile) {
  write_standard_index();
  for (bool rows : {false, true}) {
    auto hits = rows ? row_search_hits(db_file(), standard_query(), 10, 0, std::nullopt)
                     : array_hits(db_file(), standard_query(), 10, 0);
    int tall_hits = 0;
    for (const SearchHit& h : hits) {
      if (h.path != "/lib/b/tall.png") continue;
      ++tall_hits;
      EXPECT_EQ(h.score, 91.2);
      EXPECT_TRUE(h.region);
      EXPECT_EQ(h.region_y, 1000);
      EXPECT_EQ(h.region_height, 600);
      EXPECT_EQ(h.region_label, "局部命中 25%-40%");
      EXPECT_EQ(h.width, 800);  // the whole image's size, not the tile's
      EXPECT_EQ(h.height, 4000);
    }
    EXPECT_EQ(tall_hits, 1) << rows;
    EXPECT_EQ(hits.front().path, "/lib/b/tall.png");
  }
}

TEST_F(EngineTest, RegionLabelsDescribeTheBandOfThePictureTheTilesCameFrom) {
  // A 3000×12000 picture: tiles are cut from a copy 1400 wide, so 5600 high. Its middle tile
  // starts at 2800 of 5600, half-way down, although the stored height is 12000.
  auto con = index_store::connect_db(db_file());
  write_image(con, "/lib/wide.png", features_scoring(0.80, 3000, 12000));
  index_store::replace_image_regions(con, "/lib/wide.png",
                                     {tile(0, 0, 2030, features_scoring(0.78), 1400),
                                      tile(1, 2800, 1400, features_scoring(0.95), 1400),
                                      tile(2, 3570, 2030, features_scoring(0.78), 1400)});
  con.commit();
  con.close();
  for (bool rows : {false, true}) {
    auto hits = rows ? row_search_hits(db_file(), standard_query(), 5, 0, std::nullopt)
                     : array_hits(db_file(), standard_query(), 5, 0);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].region_label, "局部命中 50%-75%") << rows;
    EXPECT_EQ(hits[0].height, 12000);
  }
}

TEST_F(EngineTest, UnreadableHistogramsAndLimits) {
  write_standard_index();
  // The array search scores the unreadable histogram as colour 0; the row-by-row search
  // cannot read the row and leaves it out.
  auto bad_in = [](const std::vector<SearchHit>& hits) {
    for (const SearchHit& h : hits)
      if (h.path == "/lib/b/bad.png") return h.score;
    return -1.0;
  };
  EXPECT_EQ(bad_in(array_hits(db_file(), standard_query(), 100, 0)), 77.0);
  EXPECT_EQ(bad_in(row_search_hits(db_file(), standard_query(), 100, 0, std::nullopt)), -1.0);

  // search_similar clamps the limit to 1..100.
  auto con = index_store::connect_db(db_file());
  for (int i = 0; i < 120; ++i) write_image(con, "/lib/many/" + std::to_string(i) + ".png", features_scoring(0.78));
  con.commit();
  con.close();
  EXPECT_EQ(search_similar(standard_query(), 0, db_file(), {}).size(), 1u);
  EXPECT_EQ(search_similar(standard_query(), 500, db_file(), {}).size(), 100u);
}

TEST_F(EngineTest, ScopesMatchFoldersLiterally) {
  auto con = index_store::connect_db(db_file());
  for (const char* p : {"/lib/a%b/1.png", "/lib/aXb/2.png", "/lib/a_b/3.png", "/lib/a_b2/4.png", "D:/lib/x.png"})
    write_image(con, p, features_scoring(0.9));
  con.commit();
  con.close();
  struct Case { std::vector<std::string> scope; std::vector<std::string> paths; };
  const std::vector<Case> cases = {
      {{"/lib/a%b"}, {"/lib/a%b/1.png"}},
      {{"/lib/a_b/"}, {"/lib/a_b/3.png"}},
      {{"/lib/aXb", "/lib/a_b2"}, {"/lib/aXb/2.png", "/lib/a_b2/4.png"}},
      {{"D:\\lib"}, {"D:/lib/x.png"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paths_of(array_hits(db_file(), standard_query(), 10, 0, c.scope)), c.paths) << c.scope.size();
    EXPECT_EQ(paths_of(row_search_hits(db_file(), standard_query(), 10, 0, c.scope)), c.paths) << c.scope.size();
    EXPECT_EQ(search_similar(standard_query(), 10, db_file(), {}, 0, std::nullopt, c.scope).size(), c.paths.size());
  }
  // Blank entries name no folder: a list of blanks leaves nothing in scope.
  EXPECT_TRUE(search_similar(standard_query(), 10, db_file(), {}, 0, std::nullopt, std::vector<std::string>{""}).empty());
  // One scope path stands in when no list is given.
  EXPECT_EQ(search_similar(standard_query(), 10, db_file(), {}, 0, std::string("/lib/aXb")).size(), 1u);
}

TEST_F(EngineTest, ArrayAndRowPathsAgreeOnAnIndex) {
  auto con = index_store::connect_db(db_file());
  std::mt19937_64 rng(4);
  for (int i = 0; i < 400; ++i) {
    analysis::ImageFeatures f = features_scoring(0.77 + 0.23 * static_cast<double>(rng() % 1000) / 1000.0,
                                                 100 + static_cast<int>(rng() % 3000), 100 + static_cast<int>(rng() % 3000));
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(0x0123456789abcdefULL ^ (rng() & rng() & rng())));
    f.phash = hex;
    std::string path = "/lib/" + std::to_string(i % 7) + "/" + std::to_string(i) + ".png";
    write_image(con, path, f);
    if (i % 9 == 0) index_store::replace_image_regions(con, path, {tile(0, 0, 900, features_scoring(0.8 + 0.001 * (i % 100))), tile(1, 450, 900, f)});
  }
  con.commit();
  con.close();
  for (double min_score : {0.0, 80.0})
    for (int limit : {5, 50}) {
      auto a = array_hits(db_file(), standard_query(), limit, min_score);
      auto r = row_search_hits(db_file(), standard_query(), limit, min_score, std::nullopt);
      ASSERT_EQ(a.size(), r.size());
      for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].score, r[i].score) << i;
        EXPECT_EQ(a[i].region_label, r[i].region_label) << i;
      }
      EXPECT_EQ(paths_of(a), paths_of(r));
    }
}

TEST_F(EngineTest, MultiQueryMergeKeepsTheEarlierQueryOnTies) {
  auto con = index_store::connect_db(db_file());
  write_image(con, "/lib/x.png", features_scoring(0.90));
  write_image(con, "/lib/y.png", features_scoring(0.85));
  con.commit();
  con.close();
  analysis::ImageFeatures whole = standard_query();
  // The query's only tile covers the lower half of its region source (its last window ends at
  // the source's bottom, 600).
  analysis::RegionFeatures same = tile(2, 300, 300, standard_query());
  // Equal scores: the whole query keeps the image.
  Json tie = search_similar_multi({same}, whole, 10, db_file(), {}, 0, std::nullopt);
  ASSERT_EQ(tie.size(), 2u);
  for (const Json& h : tie) {
    EXPECT_EQ(h["query_match_type"], "whole");
    EXPECT_FALSE(h.contains("query_region_index"));
  }
  // A strictly better tile takes over, with its index and the band it covers in the query.
  analysis::ImageFeatures worse = whole;
  worse.phash = "0123456789abcdee";
  Json better = search_similar_multi({same}, worse, 10, db_file(), {}, 0, std::nullopt);
  ASSERT_EQ(better.size(), 2u);
  EXPECT_EQ(better[0]["path"], "/lib/x.png");
  EXPECT_EQ(better[0]["query_match_type"], "region");
  EXPECT_EQ(better[0]["query_region_index"], 2);
  EXPECT_EQ(better[0]["query_region_label"], "局部命中 50%-100%");
  EXPECT_EQ(search_similar_multi({same}, whole, 1, db_file(), {}, 0, std::nullopt).size(), 1u);
  EXPECT_EQ(search_similar_multi({}, whole, 10, db_file(), {}, 0, std::nullopt)[0].contains("query_match_type"), false);
}

TEST_F(EngineTest, RecordsCarryTheKeysInOrder) {
  write_standard_index();
  Json hits = search_similar(standard_query(), 2, db_file(), {paths::ShareMapping{"/lib", "nas01", "设计"}});
  ASSERT_EQ(hits.size(), 2u);
  std::vector<std::string> keys;
  for (auto& [k, v] : hits[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "mac_path", "windows_path", "smb_path", "is_cloud",
                                            "display_paths", "name", "width", "height", "file_size",
                                            "file_size_label", "score", "match_type", "region_y", "region_height",
                                            "region_label"}));
  EXPECT_EQ(hits[0]["windows_path"], "\\\\nas01\\设计\\b\\tall.png");
  EXPECT_EQ(hits[0]["file_size_label"], "1000 B");
  EXPECT_EQ(hits[1]["match_type"], "image");
  EXPECT_FALSE(hits[1].contains("region_y"));

  // The row-by-row records put the score after the region keys.
  SearchHit h = row_search_hits(db_file(), standard_query(), 1, 0, std::nullopt)[0];
  Json rec = search_result_record(h, {});
  EXPECT_EQ(std::prev(rec.end()).key(), "score");
}

TEST_F(EngineTest, EmptyIndexAndMissingTablesGiveNoHits) {
  EXPECT_TRUE(search_similar(standard_query(), 10, db_file(), {}).empty());
  EXPECT_TRUE(search_similar_multi({tile(0, 0, 10, standard_query())}, standard_query(), 10, db_file(), {}, 0,
                                   std::nullopt)
                  .empty());
}

}  // namespace
}  // namespace kelo::search

namespace kelo::search {
namespace {

TEST_F(EngineTest, CacheRebuildLeavesSearchesOnTheOldRecordUndisturbed) {
  write_standard_index();
  auto old_record = get_search_cache(db_file());
  EXPECT_EQ(get_search_cache(db_file()), old_record);  // unchanged index: the same record
  const auto before = search_cache_hits(*old_record, standard_query(), 10, 0, std::nullopt);

  // Searches keep running on the old record while the index changes and other threads
  // rebuild the cache.
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::thread reader([&] {
    while (!stop) {
      auto hits = search_cache_hits(*old_record, standard_query(), 10, 0, std::nullopt);
      if (hits.size() != before.size() || hits[0].id != before[0].id) ++mismatches;
    }
  });
  {
    auto con = index_store::connect_db(db_file());
    write_image(con, "/lib/a/7994.png", testing::features_scoring(0.99));  // re-indexed: same id, new fingerprint
    con.commit();
  }
  std::vector<std::shared_ptr<const SearchCache>> seen(3);
  std::vector<std::thread> searchers;
  for (auto& s : seen) searchers.emplace_back([&s, this] { s = get_search_cache(db_file()); });
  for (auto& t : searchers) t.join();
  stop = true;
  reader.join();

  EXPECT_EQ(mismatches, 0);
  EXPECT_NE(seen[0], old_record);
  EXPECT_EQ(seen[0], seen[1]);  // one build, shared
  EXPECT_EQ(seen[1], seen[2]);
  EXPECT_EQ(old_record->n, seen[0]->n);
  auto after = search_cache_hits(*seen[0], standard_query(), 10, 0, std::nullopt);
  EXPECT_EQ(after[0].path, "/lib/a/7994.png");
  EXPECT_EQ(after[0].score, 99.0);
  EXPECT_EQ(search_cache_hits(*old_record, standard_query(), 10, 0, std::nullopt)[0].path, before[0].path);
}

}  // namespace
}  // namespace kelo::search

namespace kelo::search {
namespace {

TEST_F(EngineTest, WarmUpInTheBackgroundLeavesARecordTheNextSearchUses) {
  write_standard_index();
  const uint64_t before = search_cache_builds();
  warm_search_cache_async(db_file());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (search_cache_builds() == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(search_cache_builds(), before + 1) << "the warm-up built no record";

  Json hits = search_similar(standard_query(), 10, db_file(), {});
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0]["path"], "/lib/b/tall.png");
  EXPECT_EQ(search_cache_builds(), before + 1);  // the search took the warmed record as it was
}

}  // namespace
}  // namespace kelo::search

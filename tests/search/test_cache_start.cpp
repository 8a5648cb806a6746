// The search cache at start and after index changes: the column snapshot beside the index
// round-trips exactly, a damaged, truncated, foreign or stale snapshot is ignored and
// replaced, a record patched with the rows an index run changed answers as a full build
// does, and searches racing an index run never lose a file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "core/fs_util.h"
#include "search/cache_snapshot.h"
#include "search/engine.h"
#include "search_fixture.h"

namespace kelo::search {
namespace {

using testing::write_image;

// Prints the value as exactly 16 zero-padded lowercase hex digits, the form the fingerprints' hash
// strings take; 0xab becomes "00000000000000ab", and the 17-byte buffer leaves room for the
// terminator.
std::string hex64(uint64_t v) {
  char b[17];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return b;
}

// A zero width or height picks a random one from 200 to 2199. The histogram drops 40 units of
// 0.025 into random bins, so before rounding its bins add up to 1.
analysis::ImageFeatures random_features(std::mt19937_64& rng, int width = 0, int height = 0) {
  analysis::ImageFeatures f;
  f.width = width ? width : 200 + static_cast<int>(rng() % 2000);
  f.height = height ? height : 200 + static_cast<int>(rng() % 2000);
  f.phash = hex64(rng());
  f.dhash = hex64(rng());
  f.color.assign(64, 0.0);
  for (int i = 0; i < 40; ++i) f.color[rng() % 64] += 0.025;
  // Rounding each bin to six decimals strips the small error that repeated += 0.025 leaves behind,
  // so each bin holds a short decimal value.
  for (double& c : f.color) c = std::round(c * 1e6) / 1e6;
  return f;
}

// Tile t starts at t × 450 and is 1400 high, and each carries a 1000×1400 fingerprint; three tiles
// lie at 0, 450 and 900 and overlap one another.
std::vector<analysis::RegionFeatures> random_tiles(std::mt19937_64& rng, int count) {
  std::vector<analysis::RegionFeatures> tiles;
  for (int t = 0; t < count; ++t) tiles.push_back(testing::tile(t, t * 450, 1400, random_features(rng, 1000, 1400)));
  return tiles;
}

// Spreads files over the folders d0 to d6 by i mod 7, so file 10 is "/lib/d3/f10.png"; the scoped
// queries below pick d3.
std::string library_path(int i) { return "/lib/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".png"; }

// Hits in a comparable form: every field, ordered by score and then id (the order among
// equal scores is left open).
std::vector<std::string> canonical(std::vector<SearchHit> hits) {
  // Each hit becomes one text line holding every field, so two hit lists compare equal only if all
  // their fields agree.
  std::vector<std::string> out;
  for (const SearchHit& h : hits) {
    char line[600];
    // The score is zero-padded to seven characters with one decimal, 91.2 as "00091.2" and 100 as
    // "00100.0", so for these nonnegative scores text order matches numeric order.
    std::snprintf(line, sizeof line, "%07.1f %lld %s %s %lld %lld %lld %d %lld %lld %s", h.score,
                  static_cast<long long>(h.id), h.path.c_str(), h.name.c_str(), static_cast<long long>(h.width),
                  static_cast<long long>(h.height), static_cast<long long>(h.file_size), h.region ? 1 : 0,
                  static_cast<long long>(h.region_y), static_cast<long long>(h.region_height), h.region_label.c_str());
    out.push_back(line);
  }
  // Sorting the lines in descending text order puts the highest score first; among equal scores
  // the id is compared as text, which still gives both compared lists one fixed order.
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

// Calls _forget_search_cache before and after each test, the same call the racing test uses to
// start as a new process would.
class CacheStartTest : public testing::SearchTest {
 protected:
  void SetUp() override {
    testing::SearchTest::SetUp();
    _forget_search_cache();
  }
  void TearDown() override {
    _forget_search_cache();
    testing::SearchTest::TearDown();
  }

  // The snapshot's path is derived from the resolved database file, and a full build writes the
  // snapshot there.
  std::string snapshot() const { return cache_snapshot_path(index_store::resolve_db_path(db_file())); }

  // `count` images, every fifth one tall with 3 tiles.
  void write_library(int count, unsigned seed) {
    // A fixed seed gives the same library for the same seed, so a later fresh build can be
    // compared with a cached record.
    std::mt19937_64 rng(seed);
    auto con = index_store::connect_db(db_file());
    // All files go into one transaction, committed once at the end.
    for (int i = 0; i < count; ++i) write_file(con, rng, i);
    con.commit();
  }
  void write_file(index_store::Connection& con, std::mt19937_64& rng, int i) {
    // Files with i mod 5 equal to 2 (2, 7, 12, ...) are 1000×5000 with three tiles. The rest get
    // random sizes and an empty tile list, which clears any tiles an earlier write of that path
    // left.
    const bool tall = i % 5 == 2;
    write_image(con, library_path(i), tall ? random_features(rng, 1000, 5000) : random_features(rng), 1000 + i);
    index_store::replace_image_regions(con, library_path(i), tall ? random_tiles(rng, 3) : std::vector<analysis::RegionFeatures>{});
  }

  // Hits of a few queries (whole index, a folder, a minimum) over `cache`.
  std::vector<std::vector<std::string>> answers(const SearchCache& cache) {
    // The fixed seed asks the same four queries on every call, so answers from two caches line up.
    // Each query runs over the whole index, over /lib/d3, and with a minimum of 55; the limit of
    // 100000 is far above the library sizes here, so no hit is cut.
    std::mt19937_64 rng(5);
    std::vector<std::vector<std::string>> out;
    for (int q = 0; q < 4; ++q) {
      const analysis::ImageFeatures query = random_features(rng);
      out.push_back(canonical(search_cache_hits(cache, query, 100000, 0, std::nullopt)));
      out.push_back(canonical(search_cache_hits(cache, query, 100000, 0, std::vector<std::string>{"/lib/d3"})));
      out.push_back(canonical(search_cache_hits(cache, query, 100000, 55, std::nullopt)));
    }
    return out;
  }
  // These are the reference answers, from a cache built now from the database and apart from any
  // record get_search_cache holds.
  std::vector<std::vector<std::string>> fresh_answers() { return answers(*build_search_cache(db_file())); }
};

TEST_F(CacheStartTest, SnapshotRoundTripsEveryColumn) {
  // 3000 random images over 40 folders, some with tiles and some without a histogram, give every
  // column varied contents.
  auto built = testing::random_cache(3000, 40, 11);
  const std::string path = (dir_ / "columns.search-cache").string();
  write_cache_snapshot(*built, path);
  auto loaded = load_cache_snapshot(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->n, built->n);
  EXPECT_EQ(loaded->image_count, built->image_count);
  EXPECT_EQ(loaded->tile_count, built->tile_count);
  // Compares element counts and then raw bytes, so float columns must match bit for bit, not just
  // approximately.
  auto same_bytes = [](auto a, auto b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size_bytes()) == 0;
  };
  EXPECT_TRUE(same_bytes(loaded->phash, built->phash));
  EXPECT_TRUE(same_bytes(loaded->dhash, built->dhash));
  EXPECT_TRUE(same_bytes(loaded->color_norm, built->color_norm));
  EXPECT_TRUE(same_bytes(loaded->color_zero, built->color_zero));
  EXPECT_TRUE(same_bytes(loaded->aspect_ratio, built->aspect_ratio));
  EXPECT_TRUE(same_bytes(loaded->aspect_level, built->aspect_level));
  EXPECT_TRUE(same_bytes(loaded->image_of, built->image_of));
  EXPECT_TRUE(same_bytes(loaded->path_of, built->path_of));
  EXPECT_TRUE(same_bytes(loaded->is_region, built->is_region));
  EXPECT_TRUE(same_bytes(loaded->region_y, built->region_y));
  EXPECT_TRUE(same_bytes(loaded->region_height, built->region_height));
  EXPECT_TRUE(same_bytes(loaded->images, built->images));
  EXPECT_TRUE(same_bytes(loaded->path_spans, built->path_spans));
  EXPECT_EQ(loaded->text, built->text);
  EXPECT_EQ(answers(*loaded), answers(*built));

  // The mapping outlives the file's name: a record in use is untouched by a replacement.
  std::filesystem::remove(path);
  EXPECT_EQ(answers(*loaded), answers(*built));
}

TEST_F(CacheStartTest, DamagedTruncatedForeignOrStaleSnapshotIsIgnoredAndReplaced) {
  write_library(300, 1);
  // The first get_search_cache does a full build, which must also leave a snapshot that loads.
  EXPECT_EQ(answers(*get_search_cache(db_file())), fresh_answers());
  ASSERT_TRUE(load_cache_snapshot(snapshot())) << "a full build writes the snapshot";

  // A stale snapshot that no patch can bring up to date: a tile deleted on its own.
  {
    auto con = index_store::connect_db(db_file());
    // Deleting only the lowest-id tile and leaving its image in place is the change the comment
    // above calls beyond any patch.
    con.execute("DELETE FROM image_regions WHERE id = (SELECT MIN(id) FROM image_regions)");
    con.commit();
  }
  // Dropping the in-memory record makes the next get start from the now stale snapshot.
  _forget_search_cache();
  const auto after_delete = fresh_answers();
  EXPECT_EQ(answers(*get_search_cache(db_file())), after_delete);
  auto rewritten = load_cache_snapshot(snapshot());
  ASSERT_TRUE(rewritten);
  // The snapshot read back carries the signature of the record now in use, which shows the stale
  // one was overwritten.
  EXPECT_EQ(rewritten->sig, get_search_cache(db_file())->sig) << "the stale snapshot was replaced";

  const std::string current = read_file(snapshot());
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string flipped = current;
  // Flipping the 0x20 bit of the middle byte damages the column data while keeping the length
  // right.
  flipped[flipped.size() / 2] ^= 0x20;
  std::string header_flipped = current;
  header_flipped[9] ^= 1;  // the version
  const Case cases[] = {
      {"a byte of the columns changed", flipped},
      {"the version changed", header_flipped},
      {"truncated to half", current.substr(0, current.size() / 2)},
      {"truncated inside the header", current.substr(0, 40)},
      {"one byte short", current.substr(0, current.size() - 1)},
      {"one byte more", current + "x"},
      {"empty", ""},
      {"another file altogether", std::string(5000, 'k')},
  };
  // Every case starts from the valid snapshot the previous rebuild wrote, so each kind of damage
  // is tested on its own against the same library.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The damaged bytes replace the snapshot, and loading that file directly must fail.
    write_file_atomic(snapshot(), c.bytes);
    EXPECT_FALSE(load_cache_snapshot(snapshot()));
    _forget_search_cache();
    // Starting afresh over the damaged file must still answer as a full build does, and that build
    // writes a valid snapshot back.
    EXPECT_EQ(answers(*get_search_cache(db_file())), after_delete);
    EXPECT_TRUE(load_cache_snapshot(snapshot())) << "rebuilt and written again";
  }
}

TEST_F(CacheStartTest, PatchedRecordAnswersAsAFullBuild) {
  // The steps below apply one after another to the same database, so each patch starts from the
  // state the previous step left.
  write_library(400, 2);
  auto base = get_search_cache(db_file());
  ASSERT_FALSE(base->live);
  std::mt19937_64 rng(3);
  struct Step {
    const char* what;
    std::function<void(index_store::Connection&)> change;
  };
  // New files take numbers from 400 on, so file 402 is tall with tiles under the i mod 5 rule.
  int next = 400;
  const Step steps[] = {
      {"files re-indexed", [&](auto& con) { for (int i : {0, 2, 7, 12, 399}) write_file(con, rng, i); }},
      {"files added, tall ones with tiles", [&](auto& con) { for (int k = 0; k < 6; ++k) write_file(con, rng, next++); }},
      {"a tall file becomes short",
       [&](auto& con) {
         write_image(con, library_path(17), random_features(rng), 5);
         index_store::replace_image_regions(con, library_path(17), {});
       }},
      {"files deleted with their tiles",
       [&](auto& con) {
         for (int i : {3, 22, 57}) {
           con.execute("DELETE FROM image_regions WHERE path = ?", library_path(i));
           con.execute("DELETE FROM images WHERE path = ?", library_path(i));
         }
       }},
      {"deleted, re-indexed and added at once",
       [&](auto& con) {
         con.execute("DELETE FROM image_regions WHERE path = ?", library_path(32));
         con.execute("DELETE FROM images WHERE path = ?", library_path(32));
         write_file(con, rng, 42);
         write_file(con, rng, next++);
       }},
      {"a file deleted and written again under a new id",
       [&](auto& con) {
         con.execute("DELETE FROM image_regions WHERE path = ?", library_path(47));
         con.execute("DELETE FROM images WHERE path = ?", library_path(47));
         write_file(con, rng, 47);
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    {
      auto con = index_store::connect_db(db_file());
      // One commit per step makes each step a single index change that the next get_search_cache
      // must catch up with.
      step.change(con);
      con.commit();
    }
    auto record = get_search_cache(db_file());
    // The record must come from patching (overlay set) and must still answer exactly as a fresh
    // build does.
    EXPECT_TRUE(record->overlay) << "patched, not rebuilt";
    EXPECT_EQ(answers(*record), fresh_answers());
    // A new process starts from the same snapshot and reaches the same state.
    _forget_search_cache();
    EXPECT_EQ(answers(*get_search_cache(db_file())), fresh_answers());
  }
}

TEST_F(CacheStartTest, ChangesTheTimesDoNotShowAreRebuiltNotPatched) {
  // The first get makes a full record and snapshot, which each case then changes behind its back.
  write_library(200, 4);
  get_search_cache(db_file());
  struct Case {
    const char* what;
    const char* sql;
  };
  // Each SQL change either removes a row or writes one with indexed_at 1, so no newer time marks
  // it; the record must then be built in full rather than patched. The cases pile up on one
  // another.
  const Case cases[] = {
      {"a tile deleted on its own", "DELETE FROM image_regions WHERE id = (SELECT MIN(id) FROM image_regions)"},
      {"a row written with an old time",
       "INSERT INTO images (path, name, file_size, mtime_ns, width, height, phash, dhash, color_json, indexed_at)"
       " SELECT path || '.copy', name, file_size, mtime_ns, width, height, phash, dhash, color_json, 1 FROM images"
       " LIMIT 1"},
      {"an orphan tile with an old time",
       "INSERT INTO image_regions (image_id, path, region_index, x, y, width, height, phash, dhash, color_json,"
       " indexed_at) VALUES (999999, '/gone.png', 0, 0, 0, 10, 10, '0', '0', '[]', 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto con = index_store::connect_db(db_file());
      con.exec(c.sql);
      con.commit();
    }
    auto record = get_search_cache(db_file());
    EXPECT_FALSE(record->overlay) << "built in full";
    EXPECT_EQ(answers(*record), fresh_answers());
  }
}

TEST_F(CacheStartTest, SearchesRacingAnIndexRunNeverLoseAFile) {
  constexpr int FILES = 300;
  write_library(FILES, 6);
  get_search_cache(db_file());
  std::atomic<bool> stop{false};
  std::atomic<int> runs{0};
  // An index run: re-indexes every file and adds a few, committing every 20 files.
  std::thread writer([&] {
    // The writer rewrites files 0 to 299 in turn and, after every 20, adds one new file and
    // commits, so readers see the index part-way through a run.
    std::mt19937_64 rng(8);
    int next = FILES;
    while (!stop) {
      auto con = index_store::connect_db(db_file());
      for (int i = 0; i < FILES && !stop; ++i) {
        write_file(con, rng, i);
        if (i % 20 == 19) {
          write_file(con, rng, next++);
          con.commit();
        }
      }
      // The final commit closes the pass, and runs counts the completed passes.
      con.commit();
      ++runs;
    }
  });
  std::atomic<int> lost{0}, doubled{0}, searches{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937_64 rng(20 + r);
      while (!stop) {
        // Only reader 1 drops the record, when the shared search count is a multiple of 7, so some
        // searches start from the snapshot while the writer is mid-run.
        if (r == 1 && searches % 7 == 0) _forget_search_cache();  // as a new process would start
        // A minimum of 0 and a limit of 1000000 mean every indexed image should come back.
        auto hits = search_cache_hits(*get_search_cache(db_file()), random_features(rng), 1000000, 0, std::nullopt);
        std::set<std::string> paths;
        // doubled counts each path listed twice, and lost counts each of the 300 original files
        // missing from a result; re-indexing must never hide one.
        for (const SearchHit& h : hits)
          if (!paths.insert(h.path).second) ++doubled;
        for (int i = 0; i < FILES; ++i)
          if (!paths.count(library_path(i))) ++lost;
        ++searches;
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  // Waits until the writer has finished two passes and 40 searches have run, or until 4 seconds
  // have passed, whichever comes first.
  while (std::chrono::steady_clock::now() < deadline && (runs < 2 || searches < 40))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  writer.join();
  for (auto& t : readers) t.join();
  // At least one search must have run, or the zero counts below would prove nothing.
  EXPECT_GT(searches.load(), 0);
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(doubled.load(), 0);
}

}  // namespace
}  // namespace kelo::search

// Our search against the Python reference (search.py beside the project) on one real index:
// pictures generated here, written as PNG, indexed by our own index run into a real SQLite
// file; the reference searches that file in a child process. Both sides take the query's
// fingerprint and tiles from the reference's fingerprint.py, so that what is compared is the
// search alone, not the two fingerprint implementations.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "../analysis/picture_fixtures.h"
#include "analysis/encode.h"
#include "analysis/regions.h"
#include "core/data_dir.h"
#include "indexing/run.h"
#include "search/engine.h"

namespace kelo::search {
namespace {

namespace fs = std::filesystem;
using analysis::testing::kPython;

// A smooth photo-like picture: a few waves per channel whose directions and phases follow
// `seed`. Rows from `band_height` on change seed every band, so that the tiles of a tall
// picture differ from each other. The same seed at another size shows the same picture.
analysis::Image wave_picture(int width, int height, unsigned seed, int band_height = 0) {
  analysis::Image img(width, height, 3);
  for (int y = 0; y < height; ++y) {
    const unsigned band_seed = band_height > 0 ? seed * 100 + static_cast<unsigned>(y / band_height) : seed;
    std::mt19937 rng(band_seed);
    std::uniform_real_distribution<double> freq(0.5, 6.0), phase(0, 6.283);
    double w[3][3][3];  // channel, wave, (x frequency, y frequency, phase)
    for (auto& channel : w)
      for (auto& wave : channel) wave[0] = freq(rng), wave[1] = freq(rng), wave[2] = phase(rng);
    const double v = static_cast<double>(y) / std::max(height, band_height > 0 ? band_height : height);
    uint8_t* row = img.row(y);
    for (int x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / width;
      for (int c = 0; c < 3; ++c) {
        double value = 128;
        for (auto& wave : w[c]) value += 40 * std::sin(wave[0] * u * 3.1416 + wave[1] * v * 3.1416 + wave[2]);
        row[x * 3 + c] = static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
      }
    }
  }
  return img;
}

analysis::Image crop_rows(const analysis::Image& img, int y, int height) {
  analysis::Image out(img.width, height, img.channels);
  for (int r = 0; r < height; ++r) std::copy_n(img.row(y + r), img.stride(), out.row(r));
  return out;
}

void write_png(const fs::path& path, const analysis::Image& img) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << analysis::encode_png(img);
}

std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

// The reference's fingerprint and tiles of a query picture.
analysis::QueryFeatures reference_query(const std::string& reference, const std::string& file) {
  auto r = platform::run_process({kPython, reference + "/fingerprint.py", "--regions", file}, {.timeout_sec = 300});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto lines = json_lines(r.out);
  analysis::QueryFeatures q;
  if (lines.size() != 1) {
    ADD_FAILURE() << "fingerprint.py printed " << r.out;
    return q;
  }
  auto features = [](const Json& j) {
    analysis::ImageFeatures f;
    f.width = j["width"].get<int>();
    f.height = j["height"].get<int>();
    f.phash = j["phash"].get<std::string>();
    f.dhash = j["dhash"].get<std::string>();
    f.color = j["color"].get<std::vector<double>>();
    return f;
  };
  q.features = features(lines[0]);
  for (const Json& t : lines[0]["regions"]) {
    analysis::RegionFeatures tile;
    tile.region_index = t["region_index"].get<int>();
    tile.x = t["x"].get<int>();
    tile.y = t["y"].get<int>();
    tile.width = t["width"].get<int>();
    tile.height = t["height"].get<int>();
    tile.features = features(t);
    q.regions.push_back(tile);
  }
  return q;
}

// Our records reduced to what the reference's records hold as well.
Json comparable(const SearchHit& h) {
  Json r = search_result_record(h, {});
  for (const char* key : {"mac_path", "windows_path", "smb_path", "is_cloud", "display_paths"}) r.erase(key);
  return r;
}

// Same hits in the same order with the same keys and values; scores may differ by one tenth
// where a percentage lies on a rounding boundary (the colour cosine is summed in another
// order than numpy's).
void expect_same_records(const std::vector<Json>& ours, const std::vector<Json>& reference, const std::string& what) {
  ASSERT_EQ(ours.size(), reference.size()) << what;
  for (size_t i = 0; i < ours.size(); ++i) {
    const Json& a = ours[i];
    const Json& b = reference[i];
    EXPECT_EQ(a["path"], b["path"]) << what << " #" << i;
    EXPECT_NEAR(a["score"].get<double>(), b["score"].get<double>(), 0.1 + 1e-9) << what << " #" << i;
    Json a_rest = a, b_rest = b;
    a_rest.erase("score");
    b_rest.erase("score");
    EXPECT_EQ(a_rest.dump(), b_rest.dump()) << what << " #" << i;
  }
}

TEST(ReferenceSearch, FindsTheSameHitsOnARealIndex) {
  const std::string reference = analysis::testing::reference_dir();
  if (reference.empty() || !fs::exists(reference + "/search.py")) GTEST_SKIP() << "no reference search.py";
  KELO_REQUIRE_PILLOW();

  analysis::testing::ScratchDir tmp;
  ScopedDataDir data(tmp.path() / "data");
  const fs::path lib = tmp.path() / "lib";
  const std::string db = (tmp.path() / "data" / "index.sqlite3").string();
  const int sizes[][2] = {{800, 600}, {640, 640}, {1200, 700}, {500, 900}, {900, 600}, {700, 500}};
  for (unsigned i = 0; i < 12; ++i) {
    write_png(lib / (i < 6 ? "a" : "b") / ("p" + std::to_string(i) + ".png"),
              wave_picture(sizes[i % 6][0], sizes[i % 6][1], i + 1));
  }
  // Tall pictures narrower than the region source limit, so they are cut into tiles as they are.
  const analysis::Image tall = wave_picture(600, 2400, 50, 400);
  write_png(lib / "b" / "tall.png", tall);
  write_png(lib / "a" / "tall_other.png", wave_picture(600, 2600, 60, 400));

  const fs::path queries = tmp.path() / "queries";
  const std::string near = (queries / "near.png").string();  // picture 3 at another size
  write_png(near, wave_picture(560, 420, 3));
  // Exactly one tile window of the tall picture: its tile must beat the whole picture.
  const analysis::RegionWindow window = analysis::region_tile_windows(600, 2400).at(2);
  const std::string band = (queries / "band.png").string();
  write_png(band, crop_rows(tall, window.y, window.height));
  // A tall query whose lower half repeats the tall picture's upper half: its tiles match.
  analysis::Image mixed = wave_picture(600, 2400, 70, 400);
  for (int y = 1200; y < 2400; ++y) std::copy_n(tall.row(y - 1200), tall.stride(), mixed.row(y));
  const std::string tall_query = (queries / "mixed.png").string();
  write_png(tall_query, mixed);

  Json run = indexing::index_library(lib.string(), db);
  ASSERT_EQ(run["errors"], 0) << run.dump();

  struct Case {
    std::string query;
    std::optional<std::string> scope;
    bool regions;
  };
  const std::string scope_a = (lib / "a").string();
  const Case cases[] = {{near, std::nullopt, false}, {near, scope_a, false}, {band, std::nullopt, false},
                        {tall_query, std::nullopt, true}, {tall_query, scope_a, true}};
  const int limit = 8;
  for (const Case& c : cases) {
    const std::string what = fs::path(c.query).filename().string() + (c.scope ? " in a" : "") +
                             (c.regions ? " with its tiles" : "");
    std::vector<std::string> argv{kPython, reference + "/search.py", "--db", db, "--query", c.query,
                                  "--limit", std::to_string(limit)};
    if (c.scope) argv.insert(argv.end(), {"--scope", *c.scope});
    if (c.regions) argv.push_back("--regions");
    auto r = platform::run_process(argv, {.timeout_sec = 300});
    ASSERT_EQ(r.exit_code, 0) << what << ": " << r.err;
    const std::vector<Json> expected = json_lines(r.out);
    ASSERT_FALSE(expected.empty()) << what;

    const analysis::QueryFeatures q = reference_query(reference, c.query);
    const ScopePaths scope = c.scope ? ScopePaths(std::vector<std::string>{*c.scope}) : std::nullopt;
    if (c.regions) {
      ASSERT_FALSE(q.regions.empty()) << what;
      Json ours = search_similar_multi(q.regions, q.features, limit, db, {}, 0, scope);
      std::vector<Json> records;
      for (Json& h : ours) {
        for (const char* key : {"mac_path", "windows_path", "smb_path", "is_cloud", "display_paths"}) h.erase(key);
        records.push_back(h);
      }
      expect_same_records(records, expected, what);
      continue;
    }
    std::vector<Json> array, rows;
    for (const SearchHit& h : search_cache_hits(*get_search_cache(db), q.features, limit, 0, scope))
      array.push_back(comparable(h));
    for (const SearchHit& h : row_search_hits(db, q.features, limit, 0, scope)) rows.push_back(comparable(h));
    expect_same_records(array, expected, what + " (array search)");
    // The row-by-row records put the score last, as the reference's own row-by-row search does.
    expect_same_records(rows, expected, what + " (row by row)");
  }

  // The cases show what they are meant to: the near copy first, the scope kept, a tile hit.
  auto top = [&](const std::string& query, const ScopePaths& scope) {
    return search_cache_hits(*get_search_cache(db), reference_query(reference, query).features, 3, 0, scope);
  };
  EXPECT_EQ(top(near, std::nullopt).at(0).path, (lib / "a" / "p2.png").string());
  for (const SearchHit& h : top(near, std::vector<std::string>{scope_a}))
    EXPECT_EQ(h.path.rfind(scope_a + "/", 0), 0u) << h.path;
  const SearchHit band_hit = top(band, std::nullopt).at(0);
  EXPECT_EQ(band_hit.path, (lib / "b" / "tall.png").string());
  EXPECT_TRUE(band_hit.region);
  EXPECT_EQ(band_hit.region_y, window.y);
}

}  // namespace
}  // namespace kelo::search

// Index databases for the start-up search benchmark (bench/run-search-start.sh), and the
// in-process figures of that benchmark.
//
//   search_db_tool make DB CANDIDATES QUERY_IMAGE [LIBRARY_ROOT]
//                                                    an index of about CANDIDATES candidates
//                                                    (90 % images, 10 % tiles of tall ones),
//                                                    holding the query's own fingerprint and
//                                                    12 near copies of it among random rows,
//                                                    their paths under LIBRARY_ROOT
//                                                    (/Volumes/design by default)
//   search_db_tool change DB FILES                  re-indexes FILES images as an index run
//                                                    does (new fingerprints, tiles replaced)
//   search_db_tool inprocess DB QUERY_IMAGE FILES   in one process: the first search (cache
//                                                    from the snapshot or built), warm
//                                                    searches, then FILES re-indexed and the
//                                                    first search after that; one JSON line
//   search_db_tool route DB QUERY_IMAGE LIBRARY_ROOT REPEAT
//                                                    what the search route does besides HTTP,
//                                                    in one process on a warm cache: the
//                                                    upload's fingerprints and tiles, then the
//                                                    region-aware search over the root; medians
//                                                    of REPEAT runs, one JSON line
#include <vips/vips8>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "analysis/fingerprint.h"
#include "analysis/opener.h"
#include "analysis/regions.h"
#include "core/fs_util.h"
#include "core/json_util.h"
#include "core/library_root.h"
#include "core/settings.h"
#include "index_store/schema.h"
#include "index_store/writes.h"
#include "search/engine.h"
#include "search/scopes.h"
#include "search/search_cache.h"

using namespace kelo;

namespace {

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string hex64(uint64_t v) {
  char b[17];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return b;
}

// A histogram as the index stores it: shares of 9216 pixels, 6 decimals, shortest form.
std::vector<double> random_histogram(std::mt19937_64& rng) {
  std::vector<double> h(64, 0.0);
  for (int i = 0; i < 9216; i += 16) h[rng() % 64] += 16.0 / 9216.0;
  for (double& v : h) v = std::round(v * 1e6) / 1e6;
  return h;
}

std::string color_text(const std::vector<double>& h) {
  std::string out = "[";
  for (size_t i = 0; i < h.size(); ++i) {
    char b[32];
    std::snprintf(b, sizeof b, "%.6f", h[i]);
    std::string s = b;
    while (s.size() > 3 && s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
    out += (i ? ", " : "") + s;
  }
  return out + "]";
}

analysis::ImageFeatures random_features(std::mt19937_64& rng, int width, int height) {
  analysis::ImageFeatures f;
  f.width = width;
  f.height = height;
  f.phash = hex64(rng());
  f.dhash = hex64(rng());
  f.color = random_histogram(rng);
  return f;
}

// A near copy of `q`: `bits` bits of its perceptual hash flipped, so the copies' scores
// differ from each other and the best hits have no ties to order.
analysis::ImageFeatures near_copy(const analysis::ImageFeatures& q, int bits) {
  analysis::ImageFeatures f = q;
  f.phash = hex64(std::stoull(q.phash, nullptr, 16) ^ ((uint64_t{1} << bits) - 1));
  return f;
}

const char* const DEFAULT_LIBRARY_ROOT = "/Volumes/design";

std::string library_path(long i, const std::string& root = DEFAULT_LIBRARY_ROOT) {
  return root + "/projects/p" + std::to_string(i / 1000) + "/set" + std::to_string(i / 50 % 20) + "/img_" +
         std::to_string(i) + ".jpg";
}

int make(const std::string& db, long candidates, const std::string& query_image, const std::string& root) {
  const analysis::ImageFeatures query = analysis::extract_features_from_path(query_image, true);
  std::mt19937_64 rng(20240601);
  index_store::Connection con = index_store::connect_db(db);
  con.begin();
  auto image = con.prepare(
      "INSERT INTO images (path, name, file_size, mtime_ns, width, height, phash, dhash, color_json, indexed_at)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  auto tile = con.prepare(
      "INSERT INTO image_regions (image_id, path, region_index, x, y, width, height, phash, dhash, color_json,"
      " indexed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  const double indexed_at = 1.7e9;
  const long tall_every = 36;  // one image in 36 is tall with 4 tiles: 10 % of the candidates are tiles
  long written = 0;
  for (long i = 0; written < candidates; ++i) {
    const bool tall = i % tall_every == 5;
    analysis::ImageFeatures f = random_features(rng, 400 + static_cast<int>(rng() % 3000),
                                                tall ? 9000 : 300 + static_cast<int>(rng() % 3000));
    if (tall) f.width = 1400;
    if (i == 7) f = query;
    // 1..13 bits but not 8, whose score (exactly 93.75) sits on a rounding boundary that the
    // float32 colour cosine tips either way.
    if (i % 1000 == 11 && i / 1000 < 12) f = near_copy(query, static_cast<int>(i / 1000) + (i / 1000 >= 7 ? 2 : 1));
    const std::string path = library_path(i, root);
    image.reset();
    image.bind_all(path, path.substr(path.rfind('/') + 1), int64_t{100000} + i, int64_t{1700000000000000000} + i,
                   f.width, f.height, f.phash, f.dhash, color_text(f.color), indexed_at + static_cast<double>(i) * 1e-3);
    image.run();
    const int64_t id = con.last_insert_rowid();
    ++written;
    if (!tall) continue;
    for (int t = 0; t < 4 && written < candidates; ++t, ++written) {
      analysis::ImageFeatures g = random_features(rng, 1400, 2030);
      tile.reset();
      tile.bind_all(id, path, t, 0, t * 1015, 1400, 2030, g.phash, g.dhash, color_text(g.color),
                    indexed_at + static_cast<double>(i) * 1e-3);
      tile.run();
    }
  }
  con.commit();
  con.exec("CREATE INDEX IF NOT EXISTS idx_images_indexed_at ON images(indexed_at)");
  con.commit();
  std::printf("{\"candidates\": %ld}\n", written);
  return 0;
}

// Re-indexes `files` images spread over the library, as an index run would: the row updated
// in place, its tiles replaced.
void change(const std::string& db, long files, unsigned seed) {
  std::mt19937_64 rng(seed);
  index_store::Connection con = index_store::connect_db(db);
  long images = 0;
  {
    auto count = con.prepare("SELECT MAX(id) FROM images");
    if (count.step()) images = count.int64(0);
  }
  con.begin();
  for (long k = 0; k < files; ++k) {
    const long i = static_cast<long>(rng() % static_cast<uint64_t>(std::max(images - 1, 1L)));
    if (i == 7) continue;  // the query's own picture stays
    const std::string path = library_path(i);
    const bool tall = i % 36 == 5;
    analysis::ImageFeatures f = random_features(rng, tall ? 1400 : 800, tall ? 9000 : 600);
    index_store::upsert_image(con, path, {123, 456}, f);
    std::vector<analysis::RegionFeatures> tiles;
    for (int t = 0; tall && t < 4; ++t) {
      analysis::RegionFeatures r;
      r.region_index = t;
      r.y = t * 1015;
      r.width = 1400;
      r.height = 2030;
      r.features = random_features(rng, 1400, 2030);
      tiles.push_back(r);
    }
    index_store::replace_image_regions(con, path, tiles);
  }
  con.commit();
}

int inprocess(const std::string& db, const std::string& query_image, long files) {
  const analysis::ImageFeatures query = analysis::extract_features_from_path(query_image, true);
  auto search = [&] { return search::search_similar(query, 10, db, {}, 0.0); };
  double t = now_ms();
  search();
  const double first_ms = now_ms() - t;
  std::vector<double> warm;
  for (int r = 0; r < 21; ++r) {
    t = now_ms();
    search();
    warm.push_back(now_ms() - t);
  }
  std::sort(warm.begin(), warm.end());
  change(db, files, 99);
  t = now_ms();
  search();
  const double after_change_ms = now_ms() - t;
  std::vector<double> warm_after;
  for (int r = 0; r < 21; ++r) {
    t = now_ms();
    search();
    warm_after.push_back(now_ms() - t);
  }
  std::sort(warm_after.begin(), warm_after.end());
  std::printf(
      "{\"first_search_ms\": %.1f, \"warm_median_ms\": %.2f, \"first_after_change_ms\": %.1f,"
      " \"warm_after_change_median_ms\": %.2f, \"changed_files\": %ld}\n",
      first_ms, warm[warm.size() / 2], after_change_ms, warm_after[warm_after.size() / 2], files);
  return 0;
}

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int route(const std::string& db, const std::string& query_image, const std::string& root, int repeat) {
  const std::string upload = read_file(query_image);
  const auto [scope_paths, scope_label] = search::resolve_scope_paths({LibraryRoot{root, true}}, "");
  auto once = [&](std::vector<double>* features_ms, std::vector<double>* search_ms) {
    const double t = now_ms();
    analysis::QueryFeatures query = analysis::extract_query_features_from_bytes(upload);
    const double t_features = now_ms();
    Json hits = search::search_similar_multi(query.regions, query.features, 10, db, {}, 80.0,
                                             search::ScopePaths(scope_paths));
    const double t_search = now_ms();
    if (features_ms) features_ms->push_back(t_features - t);
    if (search_ms) search_ms->push_back(t_search - t_features);
    return hits;
  };
  const double t = now_ms();
  Json first = once(nullptr, nullptr);  // builds the search cache, as the service's warm-up does
  const double first_ms = now_ms() - t;
  std::vector<double> features_ms, search_ms, both_ms;
  // CPU time of the whole process per search: steadier than wall time on a shared machine,
  // and what the service's own CPU time per request is set against.
  const double cpu_start = cpu_ms();
  for (int r = 0; r < repeat; ++r) {
    once(&features_ms, &search_ms);
    both_ms.push_back(features_ms.back() + search_ms.back());
  }
  const double cpu_per_search = (cpu_ms() - cpu_start) / std::max(repeat, 1);
  const std::string top = first.empty() ? "" : first[0].value("path", "");
  std::printf(
      "{\"first_search_ms\": %.1f, \"features_median_ms\": %.2f, \"search_median_ms\": %.2f,"
      " \"route_work_median_ms\": %.2f, \"cpu_ms_per_search\": %.2f, \"hits\": %zu, \"top_is_query\": %s}\n",
      first_ms, median_of(features_ms), median_of(search_ms), median_of(both_ms), cpu_per_search, first.size(),
      top == library_path(7, root) ? "true" : "false");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  set_settings(load_settings_from_environment());
  analysis::install_image_opener(analysis::open_searchable_image);
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if ((args.size() == 4 || args.size() == 5) && args[0] == "make")
      return make(args[1], std::stol(args[2]), args[3], args.size() == 5 ? args[4] : DEFAULT_LIBRARY_ROOT);
    if (args.size() == 5 && args[0] == "route") return route(args[1], args[2], args[3], std::stoi(args[4]));
    if (args.size() == 3 && args[0] == "change") {
      change(args[1], std::stol(args[2]), 7);
      return 0;
    }
    if (args.size() == 4 && args[0] == "inprocess") return inprocess(args[1], args[2], std::stol(args[3]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "search_db_tool: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: search_db_tool make DB N QUERY [ROOT] | change DB FILES | inprocess DB QUERY FILES"
               " | route DB QUERY ROOT REPEAT\n");
  return 2;
}

// Extended-match latency and memory at library scale, against the fingerprint search on the
// same index and queries (the peer: what a search costs without the option).
//
//   extended_bench SOURCE_DB N QUERY_LIST WORK_DB
//   extended_bench --index-cost PHOTO_LIST
//
// SOURCE_DB is an index of real pictures made by `kelo index` (the quality benchmark's
// library); its rows (fingerprints, tiles and local features) are repeated under numbered
// folders until WORK_DB holds N pictures. Each repeat flips a few percent of every
// descriptor's bits, so the copies are near, not exact, duplicates of each other — derived,
// and marked so by their folder names. QUERY_LIST names query pictures, one path per line.
// Times are thread CPU milliseconds of one search (median and 95th percentile) on one core.
// --index-cost times what indexing does per file without local features (decode, normalise,
// fingerprint with the thumbnail riding along) against the same with them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/decode.h"
#include "analysis/fingerprint.h"
#include "analysis/normalize.h"
#include "cache/cache_files.h"
#include "core/fs_util.h"
#include "index_store/local_feature_store.h"
#include "index_store/schema.h"
#include "search/extended_match.h"

using namespace kelo;

namespace {

double cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1000 + double(ts.tv_nsec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = size_t(std::max(0.0, std::ceil(p * double(v.size())) - 1));
  return v[std::min(i, v.size() - 1)];
}

struct SourceRow {
  int64_t id;
  std::string path, name, phash, dhash, color;
  int64_t size, mtime, width, height;
  std::string local;
  int keypoints;
};

void build_work_db(const std::string& source, long n, const std::string& work) {
  // A work index of this size left by an earlier run (EXTENDED_BENCH_REUSE=1) is used again:
  // writing it takes most of a run's time while tuning the search.
  if (std::getenv("EXTENDED_BENCH_REUSE") && std::ifstream(work).good()) {
    auto con = index_store::connect_db(work);
    auto count = con.prepare("SELECT COUNT(*) FROM images");
    if (count.step() && count.int64(0) == n) return;
  }
  std::vector<SourceRow> rows;
  std::vector<std::vector<std::vector<std::string>>> tiles;  // per source row: region rows as text
  {
    auto con = index_store::connect_db(source);
    auto stmt = con.prepare(
        "SELECT i.id, i.path, i.name, i.file_size, i.mtime_ns, i.width, i.height, i.phash, i.dhash, i.color_json,"
        " l.data, l.keypoints FROM images i JOIN image_local_features l ON l.image_id = i.id ORDER BY i.id");
    while (stmt.step()) {
      const auto blob = stmt.blob_view(10);
      rows.push_back({stmt.int64(0), stmt.text(1), stmt.text(2), stmt.text(7), stmt.text(8), stmt.text(9),
                      stmt.int64(3), stmt.int64(4), stmt.int64(5), stmt.int64(6), std::string(blob),
                      int(stmt.int64(11))});
    }
    auto r = con.prepare(
        "SELECT region_index, x, y, width, height, phash, dhash, color_json FROM image_regions WHERE image_id = ?"
        " ORDER BY region_index");
    for (const SourceRow& row : rows) {
      tiles.emplace_back();
      r.reset();
      r.bind(1, row.id);
      while (r.step()) {
        std::vector<std::string> t;
        for (int c = 0; c < 8; ++c) t.push_back(r.text(c));
        tiles.back().push_back(std::move(t));
      }
    }
  }
  if (rows.empty()) throw std::runtime_error("no pictures with local features in " + source);
  std::remove(work.c_str());
  auto con = index_store::connect_db(work);
  index_store::ensure_local_feature_table(con);
  std::mt19937 rng(20261216);
  auto ins = con.prepare(
      "INSERT INTO images (path, name, file_size, mtime_ns, width, height, phash, dhash, color_json, indexed_at)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  auto ins_tile = con.prepare(
      "INSERT INTO image_regions (image_id, path, region_index, x, y, width, height, phash, dhash, color_json,"
      " indexed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  auto ins_local = con.prepare(
      "INSERT INTO image_local_features (image_id, path, version, keypoints, data, indexed_at) VALUES (?, ?, ?, ?, ?, ?)");
  for (long k = 0; k < n; ++k) {
    const size_t s = size_t(k) % rows.size();
    const SourceRow& row = rows[s];
    const long copy = k / long(rows.size());
    const std::string path = "/bench/derived-" + std::to_string(copy) + row.path;
    ins.reset();
    ins.bind_all(path, row.name, row.size, row.mtime, row.width, row.height, row.phash, row.dhash, row.color, 1.0);
    ins.run();
    const int64_t id = con.last_insert_rowid();
    for (const auto& t : tiles[s]) {
      ins_tile.reset();
      ins_tile.bind_all(id, path, int64_t(std::stoll(t[0])), int64_t(std::stoll(t[1])), int64_t(std::stoll(t[2])),
                        int64_t(std::stoll(t[3])), int64_t(std::stoll(t[4])), t[5], t[6], t[7], 1.0);
      ins_tile.run();
    }
    std::string local = row.local;
    if (copy > 0) {
      auto f = analysis::decode_local_features(local);
      for (uint8_t& b : f->descriptors)
        for (int bit = 0; bit < 8; ++bit)
          if (rng() % 100 < 4) b ^= uint8_t(1u << bit);
      local = analysis::encode_local_features(*f);
    }
    ins_local.reset();
    ins_local.bind(1, id).bind(2, path).bind(3, analysis::LOCAL_FEATURES_VERSION).bind(4, row.keypoints);
    ins_local.bind_blob(5, local).bind(6, 1.0);
    ins_local.run();
  }
  con.commit();
}

int index_cost(const std::string& list) {
  std::vector<std::string> photos;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) photos.push_back(line);
  double without = 0, with = 0;
  size_t keypoints = 0, bytes = 0;
  for (const std::string& p : photos) {
    for (int pass = 0; pass < 2; ++pass) {
      const double t0 = cpu_ms();
      analysis::Image pic = analysis::normalize_image(analysis::decode_image_file(p));
      std::vector<analysis::ResizeTarget> also;
      const auto [tw, th] = cache::thumbnail_size(pic.width, pic.height);
      also.push_back({tw, th, false});
      const auto [fw, fh] = analysis::library_frame_size(pic.width, pic.height);
      if (pass == 1) also.push_back({fw, fh, true});
      std::vector<analysis::Image> reduced;
      analysis::ImageFeatures f = analysis::extract_features_from_normalized(pic, also, &reduced);
      if (pass == 1) {
        analysis::LocalFeatures local = analysis::library_local_features(reduced.back());
        keypoints += local.size();
        bytes += analysis::encode_local_features(local).size();
        with += cpu_ms() - t0;
      } else {
        without += cpu_ms() - t0;
      }
    }
  }
  const double n = double(std::max<size_t>(1, photos.size()));
  std::printf("index cost per file over %zu photos (thread CPU ms): fingerprint and thumbnail %.1f, with local "
              "features %.1f (%.2fx); %.0f keypoints, %.0f bytes stored per picture\n",
              photos.size(), without / n, with / n, with / std::max(without, 0.001), double(keypoints) / n,
              double(bytes) / n);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--index-cost") {
    analysis::init_image_library();
    return index_cost(argv[2]);
  }
  if (argc < 5) {
    std::fprintf(stderr, "usage: extended_bench SOURCE_DB N QUERY_LIST WORK_DB\n");
    return 2;
  }
  analysis::init_image_library();
  const std::string source = argv[1], list = argv[3], work = argv[4];
  const long n = std::atol(argv[2]);
  double t = cpu_ms();
  build_work_db(source, n, work);
  std::printf("work index of %ld pictures written in %.0f ms\n", n, cpu_ms() - t);

  t = cpu_ms();
  auto cache = search::get_search_cache(work);
  const double cache_ms = cpu_ms() - t;
  t = cpu_ms();
  auto local = search::get_local_index(work);
  const double local_ms = cpu_ms() - t;
  std::printf("fingerprint cache: %zu candidates, built in %.0f ms, %.0f bytes per picture\n", cache->n, cache_ms,
              double(cache->column_bytes() + cache->text.size()) / double(n));
  std::printf("local index: %zu pictures, %zu keypoints, built in %.0f ms, %.0f bytes per picture\n",
              search::local_index_pictures(*local), search::local_index_keypoints(*local), local_ms,
              double(search::local_index_bytes(*local)) / double(search::local_index_pictures(*local)));

  // Lines: query path, then optionally a tab and the library file it was made from.
  std::vector<std::string> queries, expected;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const size_t tab = line.find('\t');
    queries.push_back(line.substr(0, tab));
    expected.push_back(tab == std::string::npos ? "" : line.substr(tab + 1));
  }
  std::vector<double> prepare, extended, plain;
  long with_expected = 0, found_extended = 0, found_plain = 0;
  auto found = [](const Json& hits, const std::string& want) {
    for (const Json& h : hits)
      if (h["path"].get<std::string>().ends_with("/" + want)) return true;
    return false;
  };
  for (size_t qi = 0; qi < queries.size(); ++qi) {
    const std::string& q = queries[qi];
    double t0 = cpu_ms();
    search::ExtendedQuery eq = search::prepare_extended_query(analysis::decode_image_file(q));
    prepare.push_back(cpu_ms() - t0);
    t0 = cpu_ms();
    Json hits = search::search_extended(eq, 10, work, {}, 0.0, std::nullopt);
    extended.push_back(cpu_ms() - t0);
    t0 = cpu_ms();
    Json peer = search::search_similar_multi(eq.query.regions, eq.query.features, 10, work, {}, 0.0, std::nullopt);
    plain.push_back(cpu_ms() - t0);
    if (!expected[qi].empty()) {
      ++with_expected;
      found_extended += found(hits, expected[qi]);
      found_plain += found(peer, expected[qi]);
    }
  }
  if (queries.empty()) return 0;
  const double em = percentile(extended, 0.5), pm = percentile(plain, 0.5);
  std::printf("%zu queries at %ld pictures, thread CPU ms (median / p95):\n", queries.size(), n);
  std::printf("  query preparation (decode, fingerprints, keypoints of picture and mirror): %.1f / %.1f\n",
              percentile(prepare, 0.5), percentile(prepare, 0.95));
  std::printf("  extended search:     %.1f / %.1f\n", em, percentile(extended, 0.95));
  std::printf("  fingerprint search:  %.1f / %.1f   (extended / fingerprint: %.2fx)\n", pm, percentile(plain, 0.95),
              em / std::max(pm, 0.001));
  // Per kind of query (the folder a query sits in): a search that finds a sure copy early
  // stops checking sooner than one for a detail or an unrelated picture.
  std::map<std::string, std::vector<double>> by_kind;
  for (size_t qi = 0; qi < queries.size(); ++qi) {
    const std::filesystem::path folder = std::filesystem::path(queries[qi]).parent_path().filename();
    by_kind[folder.string()].push_back(extended[qi]);
  }
  if (by_kind.size() > 1)
    for (auto& [kind, times] : by_kind)
      std::printf("    %-12s %2zu queries: %.1f / %.1f\n", kind.c_str(), times.size(), percentile(times, 0.5),
                  percentile(times, 0.95));
  if (with_expected)
    std::printf("  original (any derived copy) among the first 10 hits: extended %ld / %ld, fingerprint %ld / %ld\n",
                found_extended, with_expected, found_plain, with_expected);
  return 0;
}

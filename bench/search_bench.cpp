// Search latency against the numpy reference on the same synthetic candidates, and against one
// read pass over the scoring columns (the memory-bandwidth floor). bench/search_peer.py writes
// the candidates, the queries and the reference's hits and timings into DIR; this program
// builds the search cache from them, runs the same queries and checks that the hits agree.
//
//   search_bench DIR
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json_util.h"
#include "core/fs_util.h"
#include "search/engine.h"

using namespace kelo;
using namespace kelo::search;

namespace {

// Only differences are used, because the steady clock's epoch is arbitrary.
double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Counts CPU time of the calling thread alone, so time spent waiting or in other threads is left
// out.
double cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Wall and thread CPU time of one call: on a busy machine the CPU time is the fairer figure.
struct Timing {
  // One entry per call, in call order: wall[i] and cpu[i] belong to the same call.
  std::vector<double> wall, cpu;
  template <typename F>
  auto operator()(F&& f) {
    double w = now_ms(), c = cpu_ms();
    auto result = f();
    cpu.push_back(cpu_ms() - c);
    wall.push_back(now_ms() - w);
    return result;
  }
};

// Nearest rank: with 20 values and p = 0.95, ceil(19) - 1 = 18, so the 19th smallest is returned.
// The vector is taken by value, so the caller's order is left as it was.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::max(0.0, std::ceil(p * static_cast<double>(v.size())) - 1));
  return v[std::min(i, v.size() - 1)];
}

// With an even count the two middle values are averaged: {1, 2, 3, 4} gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Reads count raw elements in the machine's byte order from the current stream position. The calls
// in main must follow the order in which columns.bin was written. A short file throws instead of
// leaving zeros.
template <typename T>
std::vector<T> read_column(std::ifstream& in, size_t count) {
  std::vector<T> v(count);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(count * sizeof(T)));
  if (!in) throw std::runtime_error("columns.bin is too short");
  return v;
}

// One read pass over every scoring column: what any search that looks at all candidates pays.
double read_pass_ms(const SearchCache& c) {
  // Seven passes, and the median is taken, so a single slow pass does not set the floor.
  std::vector<double> runs;
  // Each pass writes its sums into a volatile, so the compiler cannot drop the loops as unused
  // work.
  volatile uint64_t sink = 0;
  for (int r = 0; r < 7; ++r) {
    double t = now_ms();
    uint64_t acc = 0;
    float facc = 0;
    double dacc = 0;
    for (size_t i = 0; i < c.n; ++i) acc += c.phash[i] ^ c.dhash[i];
    // Colour rows are summed in blocks of 16 floats, each block into its own partial sum.
    for (size_t i = 0; i < c.color_norm.size(); i += 16) {
      float s = 0;
      for (size_t j = 0; j < 16; ++j) s += c.color_norm[i + j];
      facc += s;
    }
    for (size_t i = 0; i < c.n; ++i) dacc += c.aspect_ratio[i] + c.aspect_level[i];
    sink = sink + acc + static_cast<uint64_t>(facc) + static_cast<uint64_t>(dacc);
    runs.push_back(now_ms() - t);
  }
  return median(runs);
}

// Counts queries and those whose hits matched exactly. The score gap is tracked only over hits
// that matched by id and kind.
struct Agreement {
  int queries = 0, identical = 0;
  double worst_score_gap = 0;
};

// Each wanted hit is an array [id, score, kind]. A hit matches only if its id and its
// "region"/"image" kind agree at the same rank. Scores do not decide the match, they only widen
// worst_score_gap. A length difference makes the whole query non-identical.
void compare(const std::vector<SearchHit>& hits, const Json& want, Agreement& a) {
  ++a.queries;
  bool same = hits.size() == want.size();
  for (size_t i = 0; same && i < hits.size(); ++i) {
    same = hits[i].id == want[i][0].get<int64_t>() &&
           (hits[i].region ? "region" : "image") == want[i][2].get<std::string>();
    if (same) a.worst_score_gap = std::max(a.worst_score_gap, std::fabs(hits[i].score - want[i][1].get<double>()));
  }
  if (same) ++a.identical;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: search_bench DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  Json peer = parse_json(read_file(dir + "/peer.json"));
  const size_t n = peer["n"].get<size_t>();
  const size_t images = peer["images"].get<size_t>();
  const int limit = peer["limit"].get<int>();

  std::ifstream in(dir + "/columns.bin", std::ios::binary);
  auto phash = read_column<uint64_t>(in, n);
  auto dhash = read_column<uint64_t>(in, n);
  // 64 colour floats per candidate; candidate i's row starts at i * 64.
  auto color = read_column<float>(in, n * 64);
  auto widths = read_column<int32_t>(in, n);
  auto heights = read_column<int32_t>(in, n);
  auto image_widths = read_column<int32_t>(in, n);
  auto image_heights = read_column<int32_t>(in, n);
  auto ids = read_column<int64_t>(in, n);
  auto sizes = read_column<int64_t>(in, n);
  auto is_region = read_column<uint8_t>(in, n);
  auto region_ys = read_column<int32_t>(in, n);
  auto region_heights = read_column<int32_t>(in, n);
  std::vector<std::string> paths;
  paths.reserve(n);
  {
    std::ifstream pf(dir + "/paths.txt");
    for (std::string line; std::getline(pf, line);) paths.push_back(line);
  }
  // paths.txt needs exactly one line per candidate, in column order; any other count throws.
  if (paths.size() != n) throw std::runtime_error("paths.txt does not match the columns");

  // The build packs the loaded columns, as the reference's build does.
  double t0 = now_ms();
  SearchCacheBuilder builder;
  // Of the n candidates, the first count given is images and the rest, n - images, are tiles.
  builder.reserve(images, n - images);
  for (size_t i = 0; i < n; ++i) {
    const std::string& p = paths[i];
    if (!is_region[i]) {
      // The name is the text after the last '/'; with no '/', rfind gives npos, npos + 1 wraps to
      // 0, and the name is the whole path.
      builder.add_image(ids[i], p, std::string_view(p).substr(p.rfind('/') + 1), sizes[i], widths[i], heights[i],
                        phash[i], dhash[i], &color[i * 64]);
    } else {
      builder.add_tile(ids[i], p, region_ys[i], widths[i], heights[i], phash[i], dhash[i], &color[i * 64]);
    }
  }
  auto cache = builder.finish(DbSignature{});
  const double build_s = (now_ms() - t0) / 1000;
  // The loaded colour rows are freed once the build is done; everything after this reads only the
  // cache.
  color.clear();
  color.shrink_to_fit();

  // The floor is measured before any query runs.
  const double floor_ms = read_pass_ms(*cache);
  Timing times, full_times, scoped_times;
  Agreement unscoped, scoped, methods;
  const std::vector<std::string> scope{peer["scope"].get<std::string>()};
  std::vector<analysis::ImageFeatures> queries;
  for (const Json& q : peer["queries"]) {
    analysis::ImageFeatures f;
    f.phash = q["phash"].get<std::string>();
    f.dhash = q["dhash"].get<std::string>();
    f.color = q["color"].get<std::vector<double>>();
    f.width = q["width"].get<int>();
    f.height = q["height"].get<int>();
    queries.push_back(std::move(f));
  }
  // The queries back to back, each followed by its scoped form where the peer ran one, as the
  // peer runs them; scoring every candidate for comparison comes after, so that its pass over
  // all colour rows does not clear the caches between the timed searches.
  std::vector<std::vector<SearchHit>> found;
  for (size_t i = 0; i < queries.size(); ++i) {
    const Json& q = peer["queries"][i];
    // Unscoped hits are kept in found, so they can be checked later against the full-ranking
    // results.
    found.push_back(times([&] { return search_cache_hits(*cache, queries[i], limit, 0, std::nullopt); }));
    compare(found.back(), q["hits"], unscoped);
    // The scoped form runs only for queries where the peer ran one, so scoped_times may hold fewer
    // entries than times.
    if (q.contains("scoped_hits")) {
      auto in_scope = scoped_times([&] { return search_cache_hits(*cache, queries[i], limit, 0, scope); });
      compare(in_scope, q["scoped_hits"], scoped);
    }
  }
  // The full-ranking hits are put into the peer's [id, score, kind] form, so compare() can check
  // the default ranking against them in the same way as against numpy.
  for (size_t i = 0; i < queries.size(); ++i) {
    auto plain = full_times(
        [&] { return search_cache_hits(*cache, queries[i], limit, 0, std::nullopt, RankingMethod::full); });
    Json plain_json = Json::array();
    for (const SearchHit& h : plain) plain_json.push_back(Json::array({h.id, h.score, h.region ? "region" : "image"}));
    compare(found[i], plain_json, methods);
  }
  // The last column is numpy's time divided by this one: 3.0x means three times faster than the
  // reference.
  auto ms = [](const char* what, const std::vector<double>& mine, double peer_ms) {
    std::printf("  %-16s %8.3f ms | numpy %8.2f ms | %6.1fx\n", what, median(mine), peer_ms, peer_ms / median(mine));
  };
  std::printf("candidates %zu (%zu images, %zu tiles), %zu queries, limit %d\n", n, cache->image_count,
              cache->tile_count, times.wall.size(), limit);
  ms("median (wall)", times.wall, peer["median_query_ms"].get<double>());
  ms("median (CPU)", times.cpu, peer["median_query_cpu_ms"].get<double>());
  std::printf("  %-16s %8.3f ms | numpy %8.2f ms | %6.1fx\n", "p95 (wall)", percentile(times.wall, 0.95),
              peer["p95_query_ms"].get<double>(), peer["p95_query_ms"].get<double>() / percentile(times.wall, 0.95));
  std::printf("  %-16s %8.3f ms | numpy %8.2f ms | %6.1fx\n", "p95 (CPU)", percentile(times.cpu, 0.95),
              peer["p95_query_cpu_ms"].get<double>(),
              peer["p95_query_cpu_ms"].get<double>() / percentile(times.cpu, 0.95));
  ms("scoped (wall)", scoped_times.wall, peer["scoped_median_query_ms"].get<double>());
  ms("scoped (CPU)", scoped_times.cpu, peer["scoped_median_query_cpu_ms"].get<double>());
  std::printf("  scoped search of %s: median %.3f ms CPU against %.3f ms unscoped\n", scope[0].c_str(),
              median(scoped_times.cpu), median(times.cpu));
  std::printf("  one read pass over the scoring columns %.3f ms (wall): median query (CPU) = %.2f of that pass\n",
              floor_ms, median(times.cpu) / floor_ms);
  std::printf("  scoring every candidate without bounds: median %.3f ms CPU, so the bounds save %.1fx\n",
              median(full_times.cpu), median(full_times.cpu) / median(times.cpu));
  std::printf("  cache build %.3f s (numpy %.3f s, %.1fx its time); bytes per candidate: scoring columns %.1f, "
              "all columns %.1f (numpy %.1f)\n",
              build_s, peer["build_seconds"].get<double>(), build_s / peer["build_seconds"].get<double>(),
              static_cast<double>(cache->scoring_bytes()) / n,
              static_cast<double>(cache->column_bytes()) / n, peer["bytes_per_candidate"].get<double>());
  std::printf("  hits identical to numpy: %d/%d unscoped (largest score gap %.1f), %d/%d scoped; "
              "bounded = full: %d/%d\n",
              unscoped.identical, unscoped.queries, std::max(unscoped.worst_score_gap, scoped.worst_score_gap),
              scoped.identical, scoped.queries, methods.identical, methods.queries);
  // The exit status is 1 if any unscoped query, scoped query or ranking comparison differs, so
  // scripts can fail on disagreement.
  const bool ok = unscoped.identical == unscoped.queries && scoped.identical == scoped.queries &&
                  methods.identical == methods.queries;
  return ok ? 0 : 1;
}

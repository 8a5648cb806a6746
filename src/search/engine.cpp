/*
 * Finds the indexed images whose fingerprints best match a query and turns them into JSON records.
 * The array search runs over a search cache: scope_ranges narrows candidates to contiguous runs of
 * sorted paths, search_column_hits ranks them, and search_cache_hits adds an overlay's hits.
 * search_similar_hits clamps the limit, cleans the scope and tries the array search. On any
 * exception it prints the error and reruns the query through row_search_hits, which scans the
 * images and image_regions tables and keeps a bounded heap. Multi-query searches run the whole
 * query and each tile, and merged_multi_hits keeps one hit per image id.
 */
#include "search/engine.h"

#include "paths/path_variants.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "index_store/path_queries.h"
#include "index_store/schema.h"
#include "paths/path_forms.h"
#include "search/scoring.h"

namespace kelo::search {

namespace engine_detail {

// Roots that take part in a scope: blank entries name no folder.
std::vector<std::string> usable_roots(const std::vector<std::string>& scope_paths) {
  std::vector<std::string> roots;
  for (const std::string& s : scope_paths)
    if (!s.empty()) roots.push_back(s);
  return roots;
}

// The label of a tile: its band within the picture the tiles were cut from, whose height is
// `source_height` (the stored image height describes a different picture size whenever the
// tiles came from a reduced or sharper copy).
std::string tile_label(int64_t y, int64_t height, int64_t source_height) {
  return region_match_label(static_cast<double>(y), static_cast<double>(height), static_cast<double>(source_height));
}

// Python's int() of a stored number: integers, reals truncated, decimal text; nothing for
// anything else (such rows are skipped).
std::optional<int64_t> stored_integer(const index_store::Statement& row, int value_column, int type_column) {
  std::string type = row.text(type_column);
  // The type column holds SQLite's typeof() of the value; a stored NULL yields 0, so this helper
  // does not skip such a row.
  if (type == "null") return 0;
  if (type == "integer") return row.int64(value_column);
  if (type == "real") {
    double v = row.real(value_column);
    // The bounds keep the cast inside the int64 range (about ±9.22e18), and the negated form also
    // rejects NaN, which fails both comparisons.
    if (!(v > -9.2e18 && v < 9.2e18)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (type == "text") {
    std::string t = row.text(value_column);
    size_t b = t.find_first_not_of(" \t\r\n"), e = t.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) return std::nullopt;
    // Surrounding blanks are trimmed first, so " 42\n" becomes "42"; text of only blanks was
    // already rejected above.
    t = t.substr(b, e - b + 1);
    size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    // Only an optional sign followed by digits passes: "+7" gives 7, while "-", "4.0" and "1e3"
    // give nothing.
    if (i >= t.size() || t.find_first_not_of("0123456789", i) != std::string::npos) return std::nullopt;
    try {
      // stoll throws out_of_range for a digit string beyond int64 (such as twenty nines), which
      // the catch turns into nothing.
      return std::stoll(t);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

struct RowItem {
  double score;
  // The order in which offer() saw the row, counted from 1; it breaks ties between equal scores.
  int64_t arrival;
  SearchHit hit;  // without score and label; those are set when the hit is taken
  int64_t source_key;  // image id whose tiles give the region source height
};

// Bounded min-heap order: the lowest score leaves first, among equal scores the earliest.
bool heap_after(const RowItem& a, const RowItem& b) {
  // The std heap functions keep the element greatest under this comparator at the front. Here
  // "greater" means a lower score or a later arrival, so the front is always the row to evict.
  return a.score > b.score || (a.score == b.score && a.arrival > b.arrival);
}

std::vector<SearchHit> walk_hits_from_rows(std::vector<RowItem>& kept, int limit, double min_score,
                                           const std::unordered_map<int64_t, int64_t>& source_heights) {
  std::sort(kept.begin(), kept.end(), [](const RowItem& a, const RowItem& b) {
    // Best first, and among equal scores the earliest arrival first. Whole-image rows are offered
    // before tile rows, so they win ties.
    return a.score > b.score || (a.score == b.score && a.arrival < b.arrival);
  });
  std::vector<SearchHit> hits;
  std::unordered_set<int64_t> seen;
  for (RowItem& item : kept) {
    const double pct = score_percentage(item.score);
    // The seen set lets only the first, best-ranked candidate of each image through; a candidate
    // under min_score is dropped before its id is recorded.
    if (pct < min_score || !seen.insert(item.hit.id).second) continue;
    SearchHit hit = std::move(item.hit);
    hit.score = pct;
    if (hit.region) {
      auto it = source_heights.find(item.source_key);
      // Every region item's key was entered into source_heights before it was scored. The lookup
      // therefore gives the bottom of that image's lowest tile within scope.
      hit.region_label = tile_label(hit.region_y, hit.region_height, it != source_heights.end() ? it->second : hit.height);
    }
    hits.push_back(std::move(hit));
    if (static_cast<int>(hits.size()) >= limit) break;
  }
  return hits;
}

void print_fallback_error(const std::exception& e) {
  std::string trace = error_stack_trace(e);
  std::fprintf(stderr, "array search failed, searching row by row: %s: %s\n%s", error_type_name(e).c_str(), e.what(),
               trace.c_str());
}

std::vector<SearchHit> search_similar_hits(const analysis::ImageFeatures& query, int limit,
                                           const std::string& db_path, double min_score,
                                           const std::optional<std::string>& scope_path, ScopePaths scope_paths) {
  // Examples: 500 becomes 100 and 0 becomes 1. Every path below therefore sees a limit from 1 to
  // 100.
  limit = std::clamp(limit, 1, 100);
  // The single scope_path counts only when no list was given and the path is not blank.
  if (!scope_paths && scope_path && !scope_path->empty()) scope_paths = std::vector<std::string>{*scope_path};
  if (scope_paths) scope_paths = usable_roots(*scope_paths);
  try {
    // Every root was blank, so nothing is in scope; the cache is not loaded.
    if (scope_paths && scope_paths->empty()) return {};
    auto cache = get_search_cache(db_path);
    return search_cache_hits(*cache, query, limit, min_score, scope_paths);
  } catch (const std::exception& e) {
    // Any exception from loading the cache or from the array search ends here, and the row search
    // below answers with the same cleaned scope.
    print_fallback_error(e);
  }
  return row_search_hits(db_path, query, limit, min_score, scope_paths);
}

Json records_of(const std::vector<SearchHit>& hits, const paths::ShareMappings& mappings) {
  Json out = Json::array();
  for (const SearchHit& h : hits) out.push_back(search_result_record(h, mappings));
  return out;
}

}  // namespace engine_detail

std::vector<CandidateRange> scope_ranges(const SearchCache& cache, const std::vector<std::string>& roots) {
  // Path indexes first: the path table is sorted by bytes, so every prefix and every exact
  // spelling of a root selects one contiguous run of it.
  std::vector<std::pair<uint32_t, uint32_t>> path_runs;
  const auto count = static_cast<uint32_t>(cache.path_spans.size());
  // Binary search for the first path whose text does not sort below the key, comparing by bytes
  // like the table's order.
  auto first_not_below = [&](std::string_view key) {
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      if (cache.path_text(mid) < key) lo = mid + 1; else hi = mid;
    }
    return lo;
  };
  for (const std::string& root : roots) {
    for (const std::string& prefix : index_store::path_prefix_variants(root)) {
      const uint32_t lo = first_not_below(prefix);
      uint32_t hi = lo, limit = count;
      // The matching run starts at lo, so "starts with prefix" holds and then stops holding. This
      // second search finds its end: for paths ["/a/x", "/a/y", "/b"] and prefix "/a/", lo is 0
      // and hi is 2.
      while (hi < limit) {  // the paths that start with `prefix` follow each other from `lo`
        uint32_t mid = hi + (limit - hi) / 2;
        if (cache.path_text(mid).starts_with(prefix)) hi = mid + 1; else limit = mid;
      }
      if (hi > lo) path_runs.emplace_back(lo, hi);
    }
    std::string bare = root;
    while (!bare.empty() && (bare.back() == '/' || bare.back() == '\\')) bare.pop_back();
    // A root made only of separators, such as "/", has no exact spelling and relies on its prefix
    // runs alone.
    if (bare.empty()) continue;
    std::string forward = bare, backward = bare;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    std::replace(backward.begin(), backward.end(), '/', '\\');
    // The root may itself name one indexed file, so it is looked up in its given, forward-slash
    // and backslash spellings. Equal spellings add the same run twice, which the merge below
    // absorbs.
    for (const std::string& exact : {bare, forward, backward}) {
      const uint32_t lo = first_not_below(exact);
      if (lo < count && cache.path_text(lo) == exact) path_runs.emplace_back(lo, lo + 1);
    }
  }
  // Then candidate positions: path_of does not decrease along the candidates.
  std::vector<CandidateRange> ranges;
  for (auto [lo, hi] : path_runs) {
    // path_of does not decrease, so candidates whose path index lies in [lo, hi) form one slice.
    // Example: path_of = [0,0,1,3,3] with [1,3) gives candidates [2,3).
    auto b = std::lower_bound(cache.path_of.begin(), cache.path_of.end(), lo);
    auto e = std::lower_bound(b, cache.path_of.end(), hi);
    if (b != e)
      ranges.push_back({static_cast<uint32_t>(b - cache.path_of.begin()),
                        static_cast<uint32_t>(e - cache.path_of.begin())});
  }
  std::sort(ranges.begin(), ranges.end(), [](const CandidateRange& a, const CandidateRange& b) {
    return a.begin < b.begin;
  });
  std::vector<CandidateRange> merged;
  for (const CandidateRange& r : ranges) {
    // Ranges that overlap or touch are joined: [0,5) and [5,8) become [0,8). The result is sorted
    // and disjoint, as intersect_ranges requires.
    if (!merged.empty() && r.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

namespace engine_detail {

// The candidates in both lists of sorted, non-overlapping ranges.
std::vector<CandidateRange> intersect_ranges(const std::vector<CandidateRange>& a, const std::vector<CandidateRange>& b) {
  std::vector<CandidateRange> out;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const uint32_t lo = std::max(a[i].begin, b[j].begin), hi = std::min(a[i].end, b[j].end);
    if (lo < hi) out.push_back({lo, hi});
    (a[i].end < b[j].end) ? ++i : ++j;
  }
  return out;
}

}  // namespace engine_detail

std::vector<SearchHit> search_cache_hits(const SearchCache& cache, const analysis::ImageFeatures& query, int limit,
                                         double min_score, const ScopePaths& scope_paths, RankingMethod method) {
  if (scope_paths && scope_paths->empty()) return {};
  limit = std::max(limit, 1);
  std::vector<SearchHit> hits = search_column_hits(cache, query, limit, min_score, scope_paths, method);
  if (!cache.overlay) return hits;
  // A patched record: the overlay holds every candidate of the images it names and the live
  // ranges none of theirs, so each image's best candidate is in one list and the two merge.
  std::vector<SearchHit> more = search_cache_hits(*cache.overlay, query, limit, min_score, scope_paths, method);
  hits.insert(hits.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  // The stable sort keeps the record's own hits ahead of overlay hits with equal scores before the
  // list is cut to limit.
  std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& x, const SearchHit& y) { return x.score > y.score; });
  if (hits.size() > static_cast<size_t>(limit)) hits.resize(static_cast<size_t>(limit));
  return hits;
}

std::vector<SearchHit> search_column_hits(const SearchCache& cache, const analysis::ImageFeatures& query, int limit,
                                          double min_score, const ScopePaths& scope_paths, RankingMethod method) {
  if (scope_paths && scope_paths->empty()) return {};
  if (cache.n == 0) return {};
  limit = std::max(limit, 1);
  std::vector<CandidateRange> ranges;
  std::vector<std::string> roots = scope_paths ? engine_detail::usable_roots(*scope_paths) : std::vector<std::string>{};
  // With no usable root, every candidate from 0 to n is in range.
  if (roots.empty()) {
    ranges.push_back({0, static_cast<uint32_t>(cache.n)});
  } else {
    ranges = scope_ranges(cache, roots);
  }
  // Only candidates inside the record's live ranges remain searchable.
  if (cache.live) ranges = engine_detail::intersect_ranges(ranges, *cache.live);
  // Candidates handed to the ranking: 25 times the limit, at least 1000, at most n. With limit 10
  // this is 1000, or 600 when n is 600; with limit 100 it is 2500.
  const size_t k = std::max<size_t>(1, std::min<size_t>(cache.n, std::max<size_t>(static_cast<size_t>(limit) * 25, 1000)));
  const PreparedQuery prepared = prepare_query(query);
  std::vector<SearchHit> hits;
  std::unordered_set<int64_t> seen;
  for (const RankedCandidate& c : rank_candidates(cache, prepared, ranges, k, static_cast<size_t>(limit), min_score, method)) {
    const double pct = score_percentage(c.score);
    if (pct < min_score) continue;
    const SearchCache::ImageEntry& image = cache.images[cache.image_of[c.index]];
    // Candidates are taken in the order rank_candidates returns them, and only the first candidate
    // of each image becomes a hit.
    if (!seen.insert(image.id).second) continue;
    SearchHit hit;
    hit.id = image.id;
    hit.path = cache.path(c.index);
    hit.name = cache.name(c.index);
    hit.width = image.width;
    hit.height = image.height;
    hit.file_size = image.file_size;
    hit.score = pct;
    if (cache.is_region[c.index]) {
      hit.region = true;
      hit.region_y = cache.region_y[c.index];
      hit.region_height = cache.region_height[c.index];
      // The label is computed from the image's region_source_height, the height of the picture its
      // tiles were cut from.
      hit.region_label = engine_detail::tile_label(hit.region_y, hit.region_height, image.region_source_height);
    }
    hits.push_back(std::move(hit));
    if (static_cast<int>(hits.size()) >= limit) break;
  }
  return hits;
}

std::vector<SearchHit> row_search_hits(const std::string& db_path, const analysis::ImageFeatures& query, int limit,
                                       double min_score, const ScopePaths& scope_paths) {
  using namespace engine_detail;
  if (scope_paths && scope_paths->empty()) return {};
  limit = std::max(limit, 1);
  index_store::Connection con = index_store::connect_db(db_path);
  // "1" is a condition every row satisfies, so without a scope both queries read all rows.
  index_store::SqlCondition where_images{"1", {}}, where_tiles{"1", {}};
  if (scope_paths) {
    where_images = index_store::path_like_where(*scope_paths, "i.path");
    where_tiles = index_store::path_like_where(*scope_paths, "r.path");
  }
  // Because limit is at least 1, cap is at least 25. A full heap therefore always has a front to
  // compare against.
  const size_t cap = static_cast<size_t>(limit) * 25;
  std::vector<RowItem> heap;
  heap.reserve(cap);
  int64_t arrival = 0;
  // make_hit runs only when the row enters the heap, so the text columns of rejected rows are
  // never copied.
  auto offer = [&](double score, auto make_hit, int64_t source_key) {
    ++arrival;
    if (heap.size() == cap) {
      // Full: the newcomer replaces the lowest unless it is lower still (equal scores: the
      // earlier arrival leaves).
      if (score < heap.front().score) return;
      std::pop_heap(heap.begin(), heap.end(), heap_after);
      heap.pop_back();
    }
    heap.push_back(RowItem{score, arrival, make_hit(), source_key});
    std::push_heap(heap.begin(), heap.end(), heap_after);
  };
  std::unordered_map<int64_t, int64_t> source_heights;  // image id -> bottom of its lowest tile

  // A row is skipped when a hash column is not stored as text, a dimension is not an integer, or
  // score_row throws ValueError. Other exceptions propagate to the caller.
  auto score_of = [&](const index_store::Statement& row, int phash, int dhash, int color, int width, int height,
                      int types) -> std::optional<double> {
    // types: typeof() of phash, dhash, color_json, width, height, in this order
    for (int t = 0; t < 3; ++t)
      if (row.text(types + t) != "text") return std::nullopt;
    auto w = stored_integer(row, width, types + 3);
    auto h = stored_integer(row, height, types + 4);
    if (!w || !h) return std::nullopt;
    CandidateRow candidate{row.text(phash), row.text(dhash), row.text(color), *w, *h};
    try {
      return score_row(query, candidate);
    } catch (const ValueError&) {
      return std::nullopt;
    }
  };

  {
    auto rows = con.prepare(
        "SELECT i.id, i.path, i.name, i.file_size, i.width, i.height, i.phash, i.dhash, i.color_json,"
        " typeof(i.phash), typeof(i.dhash), typeof(i.color_json), typeof(i.width), typeof(i.height)"
        " FROM images i WHERE " + where_images.sql);
    rows.bind_texts(where_images.params);
    while (rows.step()) {
      // Columns: hashes at 6 to 8, width and height at 4 and 5, and the typeof() results from 9
      // on.
      auto score = score_of(rows, 6, 7, 8, 4, 5, 9);
      if (!score) continue;
      offer(*score, [&] {
        SearchHit hit;
        hit.id = rows.int64(0);
        hit.path = rows.text(1);
        hit.name = rows.text(2);
        hit.file_size = rows.int64(3);
        hit.width = rows.int64(4);
        hit.height = rows.int64(5);
        hit.score_last = true;
        return hit;
      }, 0);
    }
  }
  {
    auto rows = con.prepare(
        "SELECT r.image_id, r.path, i.name, i.file_size, r.y, r.width, r.height, r.phash, r.dhash, r.color_json,"
        " i.width, i.height, typeof(r.phash), typeof(r.dhash), typeof(r.color_json), typeof(r.width),"
        " typeof(r.height)"
        " FROM image_regions r JOIN images i ON i.id = r.image_id WHERE " + where_tiles.sql);
    rows.bind_texts(where_tiles.params);
    while (rows.step()) {
      const int64_t image_id = rows.int64(0);
      int64_t& bottom = source_heights[image_id];
      // Each tile's bottom is y plus its height, with a negative height counted as 0: y 600 and
      // height 300 give 900. It is recorded before scoring, so unscorable tiles still count.
      bottom = std::max(bottom, rows.int64(4) + std::max<int64_t>(rows.int64(6), 0));
      // Here the tile's own width and height (columns 5 and 6) are scored, while the hit reports
      // the image's stored size from columns 10 and 11.
      auto score = score_of(rows, 7, 8, 9, 5, 6, 12);
      if (!score) continue;
      offer(*score, [&] {
        SearchHit hit;
        hit.id = image_id;
        hit.path = rows.text(1);
        hit.name = rows.text(2);
        hit.file_size = rows.int64(3);
        hit.width = rows.int64(10);
        hit.height = rows.int64(11);
        hit.region = true;
        hit.region_y = rows.int64(4);
        hit.region_height = rows.int64(6);
        hit.score_last = true;
        return hit;
      }, image_id);
    }
  }
  // The connection is closed before ranking, which needs only the heap and source_heights.
  con.close();
  return walk_hits_from_rows(heap, limit, min_score, source_heights);
}

Json search_result_record(const SearchHit& hit, const paths::ShareMappings& mappings) {
  using namespace engine_detail;
  Json rec = Json::object();
  rec["id"] = hit.id;
  Json forms = paths::path_variants(hit.path, mappings);
  // The path forms become top-level keys; any later assignment with the same key replaces a form's
  // value.
  for (auto& [key, value] : forms.items()) rec[key] = std::move(value);
  rec["name"] = hit.name;
  rec["width"] = hit.width;
  rec["height"] = hit.height;
  rec["file_size"] = hit.file_size;
  rec["file_size_label"] = format_size(hit.file_size);
  if (!hit.score_last) rec["score"] = hit.score;
  rec["match_type"] = hit.region ? "region" : "image";
  if (hit.region) {
    rec["region_y"] = hit.region_y;
    rec["region_height"] = hit.region_height;
    rec["region_label"] = hit.region_label;
  }
  if (hit.score_last) rec["score"] = hit.score;
  if (!hit.query_match_type.empty()) {
    rec["query_match_type"] = hit.query_match_type;
    // Only a hit that came from a query tile carries the tile's index and label.
    if (hit.query_region_index) {
      rec["query_region_index"] = *hit.query_region_index;
      rec["query_region_label"] = hit.query_region_label;
    }
  }
  return rec;
}

Json vectorized_search(const analysis::ImageFeatures& query, int limit, const std::string& db_path,
                       const paths::ShareMappings& mappings, double min_score, const ScopePaths& scope_paths) {
  // Unlike search_similar, this has no row-by-row fallback, so exceptions from the cache reach the
  // caller; the limit is only raised to at least 1.
  if (scope_paths && scope_paths->empty()) return Json::array();
  auto cache = get_search_cache(db_path);
  return engine_detail::records_of(search_cache_hits(*cache, query, limit, min_score, scope_paths), mappings);
}

Json search_similar(const analysis::ImageFeatures& query, int limit, const std::string& db_path,
                    const paths::ShareMappings& mappings, double min_score, const std::optional<std::string>& scope_path,
                    const ScopePaths& scope_paths) {
  return engine_detail::records_of(
      engine_detail::search_similar_hits(query, limit, db_path, min_score, scope_path, scope_paths), mappings);
}

namespace engine_detail {

// The whole query and each tile searched by `hits_of`, each image keeping its best hit.
template <typename HitsOf>
std::vector<SearchHit> merged_multi_hits(const std::vector<analysis::RegionFeatures>& query_tiles,
                                         const analysis::ImageFeatures& whole, int limit, HitsOf hits_of) {
  // Each sub-search asks for eight times the limit, capped at 100 but never below the limit: limit
  // 5 gives 40, 20 gives 100, 150 gives 150.
  const int per_query = std::max(limit, std::min(100, limit * 8));
  // The query's tiles were cut from its region source; their lowest edge is that picture's height.
  int64_t source_height = 0;
  // The lowest tile edge gives the query's source height: tiles at y 0 and 400, each of height
  // 400, give 800. Without tiles it stays 0.
  for (const auto& t : query_tiles) source_height = std::max<int64_t>(source_height, int64_t{t.y} + std::max(t.height, 0));

  std::vector<SearchHit> merged;  // merge order
  std::unordered_map<int64_t, size_t> slot;
  auto merge = [&](std::vector<SearchHit> hits, const analysis::RegionFeatures* tile) {
    for (SearchHit& h : hits) {
      if (h.id == 0) continue;
      auto it = slot.find(h.id);
      // An image's hit is replaced only by a strictly higher score, so on ties the earlier query
      // keeps it.
      if (it != slot.end() && merged[it->second].score >= h.score) continue;
      h.query_match_type = tile ? "region" : "whole";
      if (tile) {
        h.query_region_index = tile->region_index;
        h.query_region_label = tile_label(tile->y, tile->height, source_height);
      }
      if (it == slot.end()) {
        slot.emplace(h.id, merged.size());
        merged.push_back(std::move(h));
      } else {
        merged[it->second] = std::move(h);  // keeps the place where the image first entered
      }
    }
  };
  // The whole query merges first, then the tiles in their given order, which sets the tie order
  // described for merged hits.
  merge(hits_of(whole, per_query), nullptr);
  for (const auto& tile : query_tiles) merge(hits_of(tile.features, per_query), &tile);
  // The stable sort keeps images that entered earlier ahead of later ones with equal scores.
  std::stable_sort(merged.begin(), merged.end(), [](const SearchHit& a, const SearchHit& b) { return a.score > b.score; });
  if (merged.size() > static_cast<size_t>(limit)) merged.resize(static_cast<size_t>(limit));
  return merged;
}

}  // namespace engine_detail

Json search_similar_multi(const std::vector<analysis::RegionFeatures>& query_tiles,
                          const analysis::ImageFeatures& whole, int limit, const std::string& db_path,
                          const paths::ShareMappings& mappings, double min_score, const ScopePaths& scope_paths) {
  using namespace engine_detail;
  // Without tiles this is the plain search, which clamps the limit to 1..100.
  if (query_tiles.empty()) return search_similar(whole, limit, db_path, mappings, min_score, std::nullopt, scope_paths);
  if (limit <= 0) return Json::array();
  return records_of(merged_multi_hits(query_tiles, whole, limit,
                                      [&](const analysis::ImageFeatures& f, int n) {
                                        // Each sub-search clamps its own limit and can fall back
                                        // to the row search on its own.
                                        return search_similar_hits(f, n, db_path, min_score, std::nullopt, scope_paths);
                                      }),
                    mappings);
}

std::vector<SearchHit> search_cache_multi_hits(const SearchCache& cache,
                                               const std::vector<analysis::RegionFeatures>& query_tiles,
                                               const analysis::ImageFeatures& whole, int limit, double min_score,
                                               const ScopePaths& scope_paths) {
  using namespace engine_detail;
  if (limit <= 0) return {};
  // Without tiles only the whole query is searched, with the limit used as given.
  if (query_tiles.empty()) return search_cache_hits(cache, whole, limit, min_score, scope_paths);
  return merged_multi_hits(query_tiles, whole, limit, [&](const analysis::ImageFeatures& f, int n) {
    return search_cache_hits(cache, f, n, min_score, scope_paths);
  });
}

}  // namespace kelo::search

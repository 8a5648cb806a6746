// The search engine: the best matches of a query fingerprint among every whole image and
// region tile of the index, each image listed once with its best-matching candidate. The
// array search over the search cache answers; a row-by-row pass over the database gives the
// same hits when the array search fails.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/features.h"
#include "core/json_util.h"
#include "paths/share_mapping.h"
#include "search/ranking.h"
#include "search/search_cache.h"

namespace kelo::search {

// One hit before it is turned into its JSON record.
struct SearchHit {
  int64_t id = 0;
  std::string path;
  std::string name;
  int64_t width = 0, height = 0;  // the whole image's stored size, also for region hits
  int64_t file_size = 0;
  double score = 0;               // percentage with one decimal
  bool region = false;            // a tile matched best
  int64_t region_y = 0, region_height = 0;
  std::string region_label;
  bool score_last = false;        // records of the row-by-row search put the score after the region keys
  std::string query_match_type;   // "" for a single query, else "whole" or "region"
  std::optional<int64_t> query_region_index;
  std::string query_region_label;
};

// Scope as callers pass it: nothing = the whole index, an empty list = nothing in scope.
using ScopePaths = std::optional<std::vector<std::string>>;

// Array search over `cache`: at most `limit` hits with a percentage of at least
// `min_score`, best first, one per image.
std::vector<SearchHit> search_cache_hits(const SearchCache& cache, const analysis::ImageFeatures& query, int limit,
                                         double min_score, const ScopePaths& scope_paths,
                                         RankingMethod method = RankingMethod::bounded);

// The same search over the record's own columns only (its live ranges, not its overlay).
std::vector<SearchHit> search_column_hits(const SearchCache& cache, const analysis::ImageFeatures& query, int limit,
                                          double min_score, const ScopePaths& scope_paths,
                                          RankingMethod method = RankingMethod::bounded);

// The same search row by row over the database.
std::vector<SearchHit> row_search_hits(const std::string& db_path, const analysis::ImageFeatures& query, int limit,
                                       double min_score, const ScopePaths& scope_paths);

// The JSON result record of a hit, with the path forms of its path.
Json search_result_record(const SearchHit& hit, const paths::ShareMappings& mappings);

// Array search over the current search cache of `db_path`; records as a JSON list.
Json vectorized_search(const analysis::ImageFeatures& query, int limit, const std::string& db_path,
                       const paths::ShareMappings& mappings, double min_score, const ScopePaths& scope_paths);

// The search the command line and the tile queries use: limit clamped to 1..100, `scope_path`
// used when no list is given, blank scope entries dropped; the row-by-row search takes over
// when the array search fails.
Json search_similar(const analysis::ImageFeatures& query, int limit, const std::string& db_path,
                    const paths::ShareMappings& mappings, double min_score = 0,
                    const std::optional<std::string>& scope_path = std::nullopt,
                    const ScopePaths& scope_paths = std::nullopt);

// Region-aware search: the whole query and each of its tiles search separately, and each
// image keeps its best hit (on equal scores the earlier query: the whole one, then lower tile
// indexes). The limit is not clamped here.
Json search_similar_multi(const std::vector<analysis::RegionFeatures>& query_tiles,
                          const analysis::ImageFeatures& whole, int limit, const std::string& db_path,
                          const paths::ShareMappings& mappings, double min_score, const ScopePaths& scope_paths);
// The same over one search cache, as hits (for callers that run several searches on one
// state of the index).
std::vector<SearchHit> search_cache_multi_hits(const SearchCache& cache,
                                               const std::vector<analysis::RegionFeatures>& query_tiles,
                                               const analysis::ImageFeatures& whole, int limit, double min_score,
                                               const ScopePaths& scope_paths);

}  // namespace kelo::search

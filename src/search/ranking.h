// Scoring the candidates of the search cache and picking the best of them. Two methods give
// the same ranking: `full` scores every candidate; `bounded` first bounds each candidate's
// score by its hash and coarse aspect parts (colour counts at most 1) and computes the
// colour, which costs a 256-byte row read, only where that bound can still reach the best k
// or the minimum. At a million candidates that reads a few percent of the colour rows.
#pragma once
#include <cstdint>
#include <vector>

#include "analysis/features.h"
#include "search/search_cache.h"

namespace kelo::search {

// A query reduced to what the score needs, with the per-query bound tables.
struct PreparedQuery {
  uint64_t phash = 0, dhash = 0;
  alignas(32) float color[64] = {};  // unit vector, or zeros
  bool has_color = false;
  double ratio = 0;  // max(width / height, floor)
  bool has_aspect = false;
  // 0.05 × the largest aspect similarity any ratio of a level can reach (plus a margin), in
  // 1/4096 steps rounded up.
  uint16_t aspect_bins[256] = {};
  // Levels whose ratios are all at least a factor e² away: aspect similarity exactly 0.
  bool aspect_zero[256] = {};
};

PreparedQuery prepare_query(const analysis::ImageFeatures& query);

// Exact score of candidate `i`: the numbers of score_row, from the cache's columns.
double score_candidate(const SearchCache& cache, const PreparedQuery& query, size_t i);

struct RankedCandidate {
  double score;
  uint32_t index;
};

enum class RankingMethod { bounded, full };

// The ranking a walk sees that collects `limit` images showing at least `min_percentage`:
// the best `k` candidates within `ranges` by descending score and, among equal scores, by
// candidate position, up to the candidate that completes `limit` images or up to the first
// one below the minimum (all k when neither happens). Both methods give the same list; the
// full method scores every candidate to find it.
std::vector<RankedCandidate> rank_candidates(const SearchCache& cache, const PreparedQuery& query,
                                             const std::vector<CandidateRange>& ranges, size_t k, size_t limit,
                                             double min_percentage, RankingMethod method = RankingMethod::bounded);

// The candidates whose path lies under one of `roots` (or is one of them, in any of its
// separator spellings), as sorted, non-overlapping ranges.
std::vector<CandidateRange> scope_ranges(const SearchCache& cache, const std::vector<std::string>& roots);

}  // namespace kelo::search

#include "search/ranking.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "search/scoring.h"

namespace kelo::search {

namespace ranking_detail {

// Hash parts of the score by (perceptual distance × 65 + difference distance): the only
// 4225 values the two hashes can contribute.
const std::array<double, 65 * 65>& hash_part_table() {
  static const std::array<double, 65 * 65> table = [] {
    std::array<double, 65 * 65> t{};
    for (int p = 0; p <= 64; ++p)
      for (int d = 0; d <= 64; ++d) t[p * 65 + d] = phash_part(p) + dhash_part(d);
    return t;
  }();
  return table;
}

// Score bounds are quantised into bins of this width; a bin's bound is its upper edge.
constexpr int BOUND_BINS = 4096;
// Covers the rounding of the score's additions and of the logarithms the bounds rest on.
constexpr double BOUND_MARGIN = 1e-9;

typedef float Float8 __attribute__((vector_size(32)));

// 64-entry float32 dot product with sixteen running sums combined in a fixed order, so that
// every build and instruction set gives the same value.
[[gnu::always_inline]] inline float dot64(const float* a, const float* b) {
  Float8 s0 = {}, s1 = {};
  for (int j = 0; j < 64; j += 16) {
    Float8 a0, a1, b0, b1;
    std::memcpy(&a0, a + j, 32);
    std::memcpy(&a1, a + j + 8, 32);
    std::memcpy(&b0, b + j, 32);
    std::memcpy(&b1, b + j + 8, 32);
    s0 += a0 * b0;
    s1 += a1 * b1;
  }
  Float8 s = s0 + s1;
  float r0 = (s[0] + s[4]) + (s[2] + s[6]);
  float r1 = (s[1] + s[5]) + (s[3] + s[7]);
  return r0 + r1;
}

[[gnu::always_inline]] inline double exact_score(const SearchCache& c, const PreparedQuery& q, size_t i,
                                                 double hash_parts) {
  double score = hash_parts;
  if (q.has_color) {
    float cos = dot64(&c.color_norm[i * 64], q.color);
    cos = std::min(std::max(cos, 0.0f), 1.0f);
    score += WEIGHT_COLOR * static_cast<double>(cos);
  }
  if (q.has_aspect) {
    double aspect = 0.0;
    const double r = c.aspect_ratio[i];
    if (r != 0.0) {
      double distance = std::fabs(std::log(q.ratio / r));
      aspect = std::max(0.0, 1.0 - std::min(distance, 2.0) / 2.0);
    }
    score += WEIGHT_ASPECT * aspect;
  }
  return std::min(std::max(score, 0.0), 1.0);
}

[[gnu::always_inline]] inline int hash_key(const SearchCache& c, const PreparedQuery& q, size_t i) {
  return __builtin_popcountll(c.phash[i] ^ q.phash) * 65 + __builtin_popcountll(c.dhash[i] ^ q.dhash);
}

bool better(const RankedCandidate& a, const RankedCandidate& b) {
  return a.score > b.score || (a.score == b.score && a.index < b.index);
}

// Keeps the best k of `items` (linear-time selection), ordered.
void keep_best(std::vector<RankedCandidate>& items, size_t k) {
  if (items.size() > k) {
    std::nth_element(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(k), items.end(), better);
    items.resize(k);
  }
  std::sort(items.begin(), items.end(), better);
}

// The lowest score that can still show as `min_percentage` once rounded to one decimal.
double score_floor(double min_percentage) {
  if (!(min_percentage > 0)) return -std::numeric_limits<double>::infinity();
  return (min_percentage - 0.05) / 100.0 - 1e-7;
}

struct Scratch {
  std::vector<uint16_t> bins;
  std::vector<RankedCandidate> scored;
};

Scratch& scratch() {
  // Reused by the searches of one thread: allocating megabytes per query would cost as much
  // as the search itself.
  thread_local Scratch s;
  return s;
}

[[gnu::always_inline]] inline void rank_full_kernel(const SearchCache& c, const PreparedQuery& q,
                                                    const std::vector<CandidateRange>& ranges,
                                                    std::vector<RankedCandidate>& out) {
  const auto& table = hash_part_table();
  for (const CandidateRange& r : ranges)
    for (uint32_t i = r.begin; i < r.end; ++i) out.push_back({exact_score(c, q, i, table[hash_key(c, q, i)]), i});
}

[[gnu::always_inline]] inline void rank_bounded_kernel(const SearchCache& c, const PreparedQuery& q,
                                                       const std::vector<CandidateRange>& ranges, size_t total,
                                                       size_t k, double floor, std::vector<uint16_t>& bins,
                                                       std::vector<RankedCandidate>& out) {
  const auto& table = hash_part_table();
  bins.resize(total);
  uint32_t histogram[BOUND_BINS] = {};
  // Pass 1: the hashes and the coarse aspect level give every candidate a bound without colour.
  size_t j = 0;
  for (const CandidateRange& r : ranges) {
    for (uint32_t i = r.begin; i < r.end; ++i, ++j) {
      double bound = table[hash_key(c, q, i)] + q.aspect_bound[c.aspect_level[i]];
      int bin = std::min(static_cast<int>(bound * BOUND_BINS), BOUND_BINS - 1);
      bins[j] = static_cast<uint16_t>(bin);
      ++histogram[bin];
    }
  }
  auto bin_reach = [](int bin) {  // the best score any candidate of `bin` can have
    return static_cast<double>(bin + 1) / BOUND_BINS + WEIGHT_COLOR + BOUND_MARGIN;
  };
  // Seeds: the candidates of the best bins, about 4k of them, scored exactly. Their k-th best
  // score is a lower bound of the final k-th best, which prunes the rest.
  const size_t seed_target = std::max<size_t>(4 * k, 1);
  int seed_bin = BOUND_BINS - 1;
  for (size_t cum = 0; seed_bin > 0; --seed_bin) {
    cum += histogram[seed_bin];
    if (cum >= seed_target) break;
  }
  auto score_bins = [&](int lowest, int below) {
    size_t jj = 0;
    for (const CandidateRange& r : ranges) {
      for (uint32_t i = r.begin; i < r.end; ++i, ++jj) {
        const int bin = bins[jj];
        if (bin >= lowest && bin < below) out.push_back({exact_score(c, q, i, table[hash_key(c, q, i)]), i});
      }
    }
  };
  int lowest_useful = 0;
  while (lowest_useful < BOUND_BINS && bin_reach(lowest_useful) < floor) ++lowest_useful;
  score_bins(std::max(seed_bin, lowest_useful), BOUND_BINS);
  double threshold = floor;
  if (out.size() >= k) {
    std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k - 1), out.end(), better);
    threshold = std::max(threshold, out[k - 1].score);
  }
  int cut_bin = lowest_useful;
  while (cut_bin < seed_bin && bin_reach(cut_bin) < threshold) ++cut_bin;
  if (cut_bin < seed_bin) score_bins(cut_bin, seed_bin);
}

void rank_full_generic(const SearchCache& c, const PreparedQuery& q, const std::vector<CandidateRange>& ranges,
                       std::vector<RankedCandidate>& out) {
  rank_full_kernel(c, q, ranges, out);
}

[[gnu::target("avx2,popcnt")]] void rank_full_avx2(const SearchCache& c, const PreparedQuery& q,
                                                     const std::vector<CandidateRange>& ranges,
                                                     std::vector<RankedCandidate>& out) {
  rank_full_kernel(c, q, ranges, out);
}

void rank_bounded_generic(const SearchCache& c, const PreparedQuery& q, const std::vector<CandidateRange>& ranges,
                          size_t total, size_t k, double floor, std::vector<uint16_t>& bins,
                          std::vector<RankedCandidate>& out) {
  rank_bounded_kernel(c, q, ranges, total, k, floor, bins, out);
}

[[gnu::target("avx2,popcnt")]] void rank_bounded_avx2(const SearchCache& c, const PreparedQuery& q,
                                                        const std::vector<CandidateRange>& ranges, size_t total,
                                                        size_t k, double floor, std::vector<uint16_t>& bins,
                                                        std::vector<RankedCandidate>& out) {
  rank_bounded_kernel(c, q, ranges, total, k, floor, bins, out);
}

bool use_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  return yes;
}

}  // namespace ranking_detail

PreparedQuery prepare_query(const analysis::ImageFeatures& query) {
  PreparedQuery q;
  q.phash = parse_hash_text(query.phash).value_or(0);
  q.dhash = parse_hash_text(query.dhash).value_or(0);
  if (query.color.size() == 64) {
    float norm_sq = 0.0f;
    float raw[64];
    for (int j = 0; j < 64; ++j) {
      raw[j] = static_cast<float>(query.color[j]);
      norm_sq += raw[j] * raw[j];
    }
    const float norm = std::sqrt(norm_sq);
    if (norm >= 0.000000001f && std::isfinite(norm)) {
      q.has_color = true;
      for (int j = 0; j < 64; ++j) q.color[j] = raw[j] / norm;
    }
  }
  if (query.width != 0 && query.height != 0) {
    q.has_aspect = true;
    q.ratio = std::max(static_cast<double>(query.width) / query.height, ASPECT_RATIO_FLOOR);
    const double query_log = std::log(q.ratio);
    const double width = 2 * ASPECT_LOG_RANGE / ASPECT_LEVELS;
    for (int level = 0; level < ASPECT_LEVELS; ++level) {
      const double lo = level == 0 ? -std::numeric_limits<double>::infinity() : -ASPECT_LOG_RANGE + level * width;
      const double hi = level == ASPECT_LEVELS - 1 ? std::numeric_limits<double>::infinity()
                                                    : -ASPECT_LOG_RANGE + (level + 1) * width;
      // Nearest a ratio of this level can come to the query's, less a margin for rounding.
      const double gap = std::max({0.0, lo - query_log, query_log - hi}) - 1e-6;
      const double best = std::max(0.0, 1.0 - std::min(std::max(gap, 0.0), 2.0) / 2.0);
      q.aspect_bound[level] = WEIGHT_ASPECT * best + ranking_detail::BOUND_MARGIN;
    }
  }
  return q;
}

double score_candidate(const SearchCache& cache, const PreparedQuery& query, size_t i) {
  return ranking_detail::exact_score(cache, query, i,
                                     ranking_detail::hash_part_table()[ranking_detail::hash_key(cache, query, i)]);
}

std::vector<RankedCandidate> rank_candidates(const SearchCache& cache, const PreparedQuery& query,
                                             const std::vector<CandidateRange>& ranges, size_t k,
                                             double min_percentage, RankingMethod method) {
  using namespace ranking_detail;
  size_t total = 0;
  for (const CandidateRange& r : ranges) total += r.end - r.begin;
  if (total == 0 || k == 0) return {};
  k = std::min(k, total);
  Scratch& s = scratch();
  s.scored.clear();
  // Small sets gain nothing from bounds.
  if (method == RankingMethod::full || total <= 8 * k) {
    s.scored.reserve(total);
    (use_avx2() ? rank_full_avx2 : rank_full_generic)(cache, query, ranges, s.scored);
  } else {
    (use_avx2() ? rank_bounded_avx2 : rank_bounded_generic)(cache, query, ranges, total, k,
                                                           score_floor(min_percentage), s.bins, s.scored);
  }
  keep_best(s.scored, k);
  return s.scored;
}

}  // namespace kelo::search

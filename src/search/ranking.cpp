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
    if (r != 0.0 && !q.aspect_zero[c.aspect_level[i]]) {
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

struct Better {
  bool operator()(const RankedCandidate& a, const RankedCandidate& b) const {
    return a.score > b.score || (a.score == b.score && a.index < b.index);
  }
};

// Keeps the best k of `items` (linear-time selection), ordered.
void keep_best(std::vector<RankedCandidate>& items, size_t k) {
  if (items.size() > k) {
    std::nth_element(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(k), items.end(), Better{});
    items.resize(k);
  }
  std::sort(items.begin(), items.end(), Better{});
}

// The lowest score that can still show as `min_percentage` once rounded to one decimal.
double score_floor(double min_percentage) {
  if (!(min_percentage > 0)) return -std::numeric_limits<double>::infinity();
  return (min_percentage - 0.05) / 100.0 - 1e-7;
}

struct Scratch {
  std::vector<uint16_t> bins;
  std::vector<uint64_t> picked;
  std::vector<uint32_t> wanted;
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

// Bound bins of the hash parts: floor(4096 × part). With the aspect bins (rounded up) their
// sum b bounds the score without colour from above by (b + 1) / 4096.
const std::array<uint16_t, 65 * 65>& hash_bin_table() {
  static const std::array<uint16_t, 65 * 65> table = [] {
    std::array<uint16_t, 65 * 65> t{};
    for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint16_t>(std::floor(hash_part_table()[i] * BOUND_BINS));
    return t;
  }();
  return table;
}

// The best score any candidate of bound bin `bin` can have.
inline double bin_reach(int bin) { return static_cast<double>(bin + 1) / BOUND_BINS + WEIGHT_COLOR + BOUND_MARGIN; }

// A candidate picked for exact scoring: its bound bin above, its position below.
inline uint64_t pack_pick(uint32_t index, int bin) { return (static_cast<uint64_t>(bin) << 32) | index; }
inline uint32_t pick_index(uint64_t p) { return static_cast<uint32_t>(p); }
inline int pick_bin(uint64_t p) { return static_cast<int>(p >> 32); }

// Pass 1: every candidate's bound bin without colour (hash parts plus the best aspect part of
// its level) and how many candidates fall into each bin.
[[gnu::always_inline]] inline void bound_bins_kernel(const SearchCache& c, const PreparedQuery& q,
                                                     const std::vector<CandidateRange>& ranges, uint16_t* bins,
                                                     uint32_t* histogram) {
  const uint16_t* hash_bins = hash_bin_table().data();
  const uint64_t* phash = c.phash.data();
  const uint64_t* dhash = c.dhash.data();
  const uint8_t* level = c.aspect_level.data();
  const uint64_t qp = q.phash, qd = q.dhash;
  // Four histograms: a run of equal bins would otherwise wait on its own increments.
  uint32_t part[4][BOUND_BINS] = {};
  size_t j = 0;
  for (const CandidateRange& r : ranges) {
    const uint32_t begin = r.begin, end = r.end;
    for (uint32_t i = begin; i < end; ++i, ++j) {
      const int key = __builtin_popcountll(phash[i] ^ qp) * 65 + __builtin_popcountll(dhash[i] ^ qd);
      const int bin = hash_bins[key] + q.aspect_bins[level[i]];
      bins[j] = static_cast<uint16_t>(bin);
      ++part[j & 3][bin];
    }
  }
  for (int b = 0; b < BOUND_BINS; ++b) histogram[b] = part[0][b] + part[1][b] + part[2][b] + part[3][b];
}

// The candidates whose bin lies in [lowest, below), in position order.
[[gnu::always_inline]] inline void pick_bins_kernel(const std::vector<CandidateRange>& ranges, const uint16_t* bins,
                                                    int lowest, int below, std::vector<uint64_t>& picked) {
  size_t j = 0;
  for (const CandidateRange& r : ranges) {
    const uint32_t begin = r.begin, end = r.end;
    for (uint32_t i = begin; i < end; ++i, ++j) {
      const int bin = bins[j];
      if (bin >= lowest && bin < below) picked.push_back(pack_pick(i, bin));
    }
  }
}

// Scores exactly the picked candidates whose bin lies in [lowest, below). They are scattered
// over the colour rows, so rows are fetched ahead of use: this part waits on memory, not on
// arithmetic.
[[gnu::always_inline]] inline void score_picked_kernel(const SearchCache& c, const PreparedQuery& q,
                                                       const std::vector<uint64_t>& picked, int lowest, int below,
                                                       std::vector<uint32_t>& wanted,
                                                       std::vector<RankedCandidate>& out) {
  wanted.clear();
  for (uint64_t p : picked) {
    const int bin = pick_bin(p);
    if (bin >= lowest && bin < below) wanted.push_back(pick_index(p));
  }
  const auto& table = hash_part_table();
  constexpr size_t AHEAD = 8;
  const size_t count = wanted.size();
  for (size_t w = 0; w < count; ++w) {
    if (w + AHEAD < count) {
      const char* row = reinterpret_cast<const char*>(&c.color_norm[static_cast<size_t>(wanted[w + AHEAD]) * 64]);
      for (int line = 0; line < 256; line += 64) __builtin_prefetch(row + line);
      __builtin_prefetch(row + 255);
    }
    const uint32_t i = wanted[w];
    out.push_back({exact_score(c, q, i, table[hash_key(c, q, i)]), i});
  }
}

// Each kernel twice: for any x86-64, and for processors with AVX2 and POPCNT, chosen once at
// run time. Both compute the same numbers (no fused multiply-add, fixed summation order).
#define KELO_SEARCH_KERNELS(SUFFIX, ATTR)                                                                       \
  ATTR void bound_bins_##SUFFIX(const SearchCache& c, const PreparedQuery& q,                                  \
                                const std::vector<CandidateRange>& ranges, uint16_t* bins, uint32_t* histogram) { \
    bound_bins_kernel(c, q, ranges, bins, histogram);                                                          \
  }                                                                                                            \
  ATTR void score_picked_##SUFFIX(const SearchCache& c, const PreparedQuery& q, const std::vector<uint64_t>& picked, \
                                  int lowest, int below, std::vector<uint32_t>& wanted,                        \
                                  std::vector<RankedCandidate>& out) {                                         \
    score_picked_kernel(c, q, picked, lowest, below, wanted, out);                                             \
  }                                                                                                            \
  ATTR void score_all_##SUFFIX(const SearchCache& c, const PreparedQuery& q,                                   \
                               const std::vector<CandidateRange>& ranges, std::vector<RankedCandidate>& out) { \
    rank_full_kernel(c, q, ranges, out);                                                                       \
  }
KELO_SEARCH_KERNELS(generic, )
KELO_SEARCH_KERNELS(avx2, [[gnu::target("avx2,popcnt")]])
#undef KELO_SEARCH_KERNELS

struct Kernels {
  decltype(&bound_bins_generic) bound_bins;
  decltype(&score_picked_generic) score_picked;
  decltype(&score_all_generic) score_all;
};

const Kernels& kernels() {
  static const Kernels k = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")
                               ? Kernels{bound_bins_avx2, score_picked_avx2, score_all_avx2}
                               : Kernels{bound_bins_generic, score_picked_generic, score_all_generic};
  return k;
}

// The score at which a walk over `ranked` (best first) has collected `limit` different images
// that show at least `min_percentage`; nothing when it never does.
std::optional<double> score_of_last_needed(const SearchCache& c, const std::vector<RankedCandidate>& ranked,
                                           size_t limit, double min_percentage) {
  std::vector<int64_t> seen;
  for (const RankedCandidate& r : ranked) {
    if (min_percentage > 0 && score_percentage(r.score) < min_percentage) break;  // all later ones are lower
    const int64_t id = c.images[c.image_of[r.index]].id;
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    if (seen.size() >= limit) return r.score;
  }
  return std::nullopt;
}

// The lowest bin whose candidates, counted from the top, number at least `wanted` (but not
// below `lowest`).
int bin_holding(const uint32_t* histogram, size_t wanted, int lowest) {
  int bin = BOUND_BINS - 1;
  for (size_t cum = 0; bin > lowest; --bin) {
    cum += histogram[bin];
    if (cum >= wanted) break;
  }
  return std::max(bin, lowest);
}

// The bounded method. Candidates are binned by their bound without colour and the best bins
// (about k candidates) are scored first. Two lower bounds from those seeds prune the rest:
// their k-th best score (nothing below it enters the best k) and the score at which they
// alone already yield `limit` images (the walk over the ranking stops at or above it, since
// the full ranking reaches `limit` images no later). Candidates whose bound stays below both
// are never scored; they would only have been ranked where the walk never looks.
void rank_bounded(const SearchCache& c, const PreparedQuery& q, const std::vector<CandidateRange>& ranges,
                  size_t total, size_t k, size_t limit, double min_percentage, Scratch& s) {
  const Kernels& run = kernels();
  s.bins.resize(total);
  uint32_t histogram[BOUND_BINS];
  run.bound_bins(c, q, ranges, s.bins.data(), histogram);

  const double floor = score_floor(min_percentage);
  int lowest_useful = 0;
  while (lowest_useful < BOUND_BINS && bin_reach(lowest_useful) < floor) ++lowest_useful;
  const int seed_bin = bin_holding(histogram, k, lowest_useful);
  // One scan picks the seeds and, generously, the candidates the bounds will most likely
  // still need; a second scan is needed only when the bounds turn out weaker.
  const int pick_bin_low = bin_holding(histogram, std::max(8 * k, total / 32), lowest_useful);
  s.picked.clear();
  pick_bins_kernel(ranges, s.bins.data(), pick_bin_low, BOUND_BINS, s.picked);
  run.score_picked(c, q, s.picked, seed_bin, BOUND_BINS, s.wanted, s.scored);
  if (seed_bin == lowest_useful) return;  // every candidate that can count is scored

  keep_best(s.scored, s.scored.size());
  double threshold = floor;
  if (s.scored.size() >= k) threshold = std::max(threshold, s.scored[k - 1].score);
  if (auto last = score_of_last_needed(c, s.scored, limit, min_percentage)) threshold = std::max(threshold, *last);
  int cut_bin = lowest_useful;
  while (cut_bin < seed_bin && bin_reach(cut_bin) < threshold) ++cut_bin;
  run.score_picked(c, q, s.picked, std::max(cut_bin, pick_bin_low), seed_bin, s.wanted, s.scored);
  if (cut_bin < pick_bin_low) {
    s.picked.clear();
    pick_bins_kernel(ranges, s.bins.data(), cut_bin, pick_bin_low, s.picked);
    run.score_picked(c, q, s.picked, cut_bin, pick_bin_low, s.wanted, s.scored);
  }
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
      q.aspect_bins[level] = static_cast<uint16_t>(
          std::ceil((WEIGHT_ASPECT * best + ranking_detail::BOUND_MARGIN) * ranking_detail::BOUND_BINS));
      q.aspect_zero[level] = best == 0.0;
    }
  }
  return q;
}

double score_candidate(const SearchCache& cache, const PreparedQuery& query, size_t i) {
  return ranking_detail::exact_score(cache, query, i,
                                     ranking_detail::hash_part_table()[ranking_detail::hash_key(cache, query, i)]);
}

std::vector<RankedCandidate> rank_candidates(const SearchCache& cache, const PreparedQuery& query,
                                             const std::vector<CandidateRange>& ranges, size_t k, size_t limit,
                                             double min_percentage, RankingMethod method) {
  using namespace ranking_detail;
  size_t total = 0;
  for (const CandidateRange& r : ranges) total += r.end - r.begin;
  if (total == 0 || k == 0) return {};
  k = std::min(k, total);
  Scratch& s = scratch();
  s.scored.clear();
  // Small sets gain nothing from bounds.
  if (method == RankingMethod::full || total <= 4 * k) {
    s.scored.reserve(total);
    kernels().score_all(cache, query, ranges, s.scored);
  } else {
    rank_bounded(cache, query, ranges, total, k, std::max<size_t>(limit, 1), min_percentage, s);
  }
  keep_best(s.scored, k);
  return s.scored;
}

}  // namespace kelo::search

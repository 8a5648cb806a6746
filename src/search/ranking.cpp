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

// The lowest score that can still show as `min_percentage` once rounded to one decimal.
double score_floor(double min_percentage) {
  if (!(min_percentage > 0)) return -std::numeric_limits<double>::infinity();
  return (min_percentage - 0.05) / 100.0 - 1e-7;
}

// A candidate set aside for exact scoring: its bound bin above, its position below.
inline uint64_t pack_pick(uint32_t index, int bin) { return (static_cast<uint64_t>(bin) << 32) | index; }
inline uint32_t pick_index(uint64_t p) { return static_cast<uint32_t>(p); }
inline int pick_bin(uint64_t p) { return static_cast<int>(p >> 32); }

// A buffer that grows but is never cleared: slots are written before they are read.
template <typename T>
class Slots {
 public:
  T* get(size_t count) {
    if (count > capacity_) {
      capacity_ = std::max(count, capacity_ + capacity_ / 2);
      data_.reset(new T[capacity_]);
    }
    return data_.get();
  }

 private:
  std::unique_ptr<T[]> data_;
  size_t capacity_ = 0;
};

struct Scratch {
  Slots<uint64_t> picks;
  Slots<uint32_t> positions;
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

// A candidate's bound bin without colour: hash parts plus the best aspect part of its level.
[[gnu::always_inline]] inline int bound_bin(const uint16_t* hash_bins, const SearchCache& c, const PreparedQuery& q,
                                            uint32_t i) {
  const int key = __builtin_popcountll(c.phash[i] ^ q.phash) * 65 + __builtin_popcountll(c.dhash[i] ^ q.dhash);
  return hash_bins[key] + q.aspect_bins[c.aspect_level[i]];
}

// The candidates whose bound bin lies in [low, top), in position order, into `out`, which
// must have room for all of them plus one. Every candidate is written to the next free slot
// and the slot kept only where it belongs: a branch per candidate would be mispredicted about
// as often as it is taken.
[[gnu::always_inline]] inline size_t collect_bins_kernel(const SearchCache& c, const PreparedQuery& q,
                                                         const std::vector<CandidateRange>& ranges, int low, int top,
                                                         uint64_t* out) {
  const uint16_t* hash_bins = hash_bin_table().data();
  const auto span = static_cast<unsigned>(top - low);
  size_t n = 0;
  for (const CandidateRange& r : ranges) {
    const uint32_t begin = r.begin, end = r.end;
    for (uint32_t i = begin; i < end; ++i) {
      const int bin = bound_bin(hash_bins, c, q, i);
      out[n] = pack_pick(i, bin);
      n += static_cast<unsigned>(bin - low) < span;
    }
  }
  return n;
}

// Bound bins of a sample (blocks of 64 candidates of every 2048, spread over the ranges)
// counted into `histogram`; returns the sample's size.
[[gnu::always_inline]] inline size_t sample_bins_kernel(const SearchCache& c, const PreparedQuery& q,
                                                        const std::vector<CandidateRange>& ranges,
                                                        uint32_t* histogram) {
  constexpr size_t BLOCK = 64, PERIOD = 2048;
  const uint16_t* hash_bins = hash_bin_table().data();
  size_t sampled = 0, j = 0;  // j: place among all candidates of the ranges
  for (const CandidateRange& r : ranges) {
    uint32_t i = r.begin;
    while (i < r.end) {
      const size_t in_period = j % PERIOD;
      if (in_period >= BLOCK) {  // on to the next block
        const size_t skip = std::min<size_t>(PERIOD - in_period, r.end - i);
        i += static_cast<uint32_t>(skip);
        j += skip;
        continue;
      }
      const size_t take = std::min<size_t>(BLOCK - in_period, r.end - i);
      for (uint32_t e = i + static_cast<uint32_t>(take); i < e; ++i) ++histogram[bound_bin(hash_bins, c, q, i)];
      j += take;
      sampled += take;
    }
  }
  return sampled;
}

// Exact scores of the candidates at `positions`. They are scattered over the colour rows, so
// rows are fetched ahead of use: this part waits on memory, not on arithmetic.
[[gnu::always_inline]] inline void score_list_kernel(const SearchCache& c, const PreparedQuery& q,
                                                     const uint32_t* positions, size_t count,
                                                     std::vector<RankedCandidate>& out) {
  const auto& table = hash_part_table();
  constexpr size_t AHEAD = 8;
  const size_t first = out.size();
  out.resize(first + count);
  RankedCandidate* dst = out.data() + first;
  for (size_t w = 0; w < count; ++w) {
    if (w + AHEAD < count) {
      const char* row = reinterpret_cast<const char*>(&c.color_norm[static_cast<size_t>(positions[w + AHEAD]) * 64]);
      for (int line = 0; line < 256; line += 64) __builtin_prefetch(row + line);
      __builtin_prefetch(row + 255);
    }
    const uint32_t i = positions[w];
    dst[w] = {exact_score(c, q, i, table[hash_key(c, q, i)]), i};
  }
}

// Each kernel twice: for any x86-64, and for processors with AVX2 and POPCNT, chosen once at
// run time. Both compute the same numbers (no fused multiply-add, fixed summation order).
#define KELO_SEARCH_KERNELS(SUFFIX, ATTR)                                                                       \
  ATTR size_t collect_bins_##SUFFIX(const SearchCache& c, const PreparedQuery& q,                              \
                                    const std::vector<CandidateRange>& ranges, int low, int top, uint64_t* out) { \
    return collect_bins_kernel(c, q, ranges, low, top, out);                                                   \
  }                                                                                                            \
  ATTR size_t sample_bins_##SUFFIX(const SearchCache& c, const PreparedQuery& q,                             \
                                   const std::vector<CandidateRange>& ranges, uint32_t* histogram) {          \
    return sample_bins_kernel(c, q, ranges, histogram);                                                        \
  }                                                                                                            \
  ATTR void score_list_##SUFFIX(const SearchCache& c, const PreparedQuery& q, const uint32_t* positions,       \
                                size_t count, std::vector<RankedCandidate>& out) {                             \
    score_list_kernel(c, q, positions, count, out);                                                            \
  }                                                                                                            \
  ATTR void score_all_##SUFFIX(const SearchCache& c, const PreparedQuery& q,                                   \
                               const std::vector<CandidateRange>& ranges, std::vector<RankedCandidate>& out) { \
    rank_full_kernel(c, q, ranges, out);                                                                       \
  }
KELO_SEARCH_KERNELS(generic, )
KELO_SEARCH_KERNELS(avx2, [[gnu::target("avx2,popcnt")]])
#undef KELO_SEARCH_KERNELS

struct Kernels {
  decltype(&collect_bins_generic) collect_bins;
  decltype(&sample_bins_generic) sample_bins;
  decltype(&score_list_generic) score_list;
  decltype(&score_all_generic) score_all;
};

const Kernels& kernels() {
  static const Kernels k =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")
          ? Kernels{collect_bins_avx2, sample_bins_avx2, score_list_avx2, score_all_avx2}
          : Kernels{collect_bins_generic, sample_bins_generic, score_list_generic, score_all_generic};
  return k;
}

// How far a walk over the ranking goes that collects `limit` different images showing at
// least `min_percentage`.
struct Walk {
  size_t length = 0;     // candidates the walk looks at
  bool complete = false;  // it found `limit` images; the last one it looks at is the limit-th
};

// Puts `items` in ranking order as far as the walk goes (usually a few times `limit`
// candidates) and tells how far that is. The rest stays in any order.
Walk order_walked_prefix(const SearchCache& c, std::vector<RankedCandidate>& items, size_t limit,
                         double min_percentage) {
  std::vector<int64_t> seen;
  size_t done = 0, step = 4 * limit;
  while (done < items.size()) {
    const size_t upto = std::min(items.size(), done + step);
    std::partial_sort(items.begin() + static_cast<std::ptrdiff_t>(done),
                      items.begin() + static_cast<std::ptrdiff_t>(upto), items.end(), Better{});
    for (; done < upto; ++done) {
      const RankedCandidate& r = items[done];
      if (min_percentage > 0 && score_percentage(r.score) < min_percentage) return {done, false};  // the rest is lower
      const int64_t id = c.images[c.image_of[r.index]].id;
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(id);
      if (seen.size() >= limit) return {done + 1, true};
    }
    step *= 4;
  }
  return {done, false};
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

// A bin above which roughly `wanted` of the `total` candidates lie (or somewhat more),
// estimated from a sample; `lowest` when the sample is too small to tell. A wrong estimate
// costs time only.
int estimate_bin_holding(const Kernels& run, const SearchCache& c, const PreparedQuery& q,
                         const std::vector<CandidateRange>& ranges, size_t total, size_t wanted, int lowest) {
  if (wanted * 3 / 2 >= total) return lowest;
  uint32_t histogram[BOUND_BINS] = {};
  const size_t sampled = run.sample_bins(c, q, ranges, histogram);
  // Half as many again, plus a few, against the sampling's spread.
  const size_t sample_wanted = (wanted * sampled * 3 / 2) / total + 16;
  if (sample_wanted >= sampled) return lowest;
  return bin_holding(histogram, sample_wanted, lowest);
}

// The bounded method. Candidates are binned by their bound without colour and the best bins
// (about k candidates) are scored first. Two lower bounds from those seeds prune the rest:
// their k-th best score (nothing below it enters the best k) and the score at which they
// alone already yield `limit` images (the walk over the ranking stops at or above it, since
// the full ranking reaches `limit` images no later). Candidates whose bound stays below both
// are never scored; they would only have been ranked where the walk never looks.
//
// One pass over the hashes sets aside the candidates of the best bins, generously more than
// the bounds will most likely still need (where those bins begin is estimated from a
// sample), so that the seeds and the rest are chosen among a few percent of the candidates;
// a second pass is needed only when the bounds turn out weaker.
void rank_bounded(const SearchCache& c, const PreparedQuery& q, const std::vector<CandidateRange>& ranges,
                  size_t total, size_t k, size_t limit, double min_percentage, Scratch& s) {
  const Kernels& run = kernels();
  const double floor = score_floor(min_percentage);
  int lowest_useful = 0;
  while (lowest_useful < BOUND_BINS && bin_reach(lowest_useful) < floor) ++lowest_useful;

  // The seeds only have to yield a first `limit` images: a few times `limit` candidates from
  // the best bins give nearly as high a threshold as k of them, at a fraction of the rows.
  const size_t seeds = std::min(k, std::max<size_t>(8 * limit, 64));
  uint64_t* picks = s.picks.get(total + 1);
  const int reserve_bin = estimate_bin_holding(run, c, q, ranges, total, std::max(8 * k, total / 32), lowest_useful);
  size_t n_picks = run.collect_bins(c, q, ranges, reserve_bin, BOUND_BINS, picks);
  uint32_t histogram[BOUND_BINS] = {};
  for (size_t p = 0; p < n_picks; ++p) ++histogram[pick_bin(picks[p])];
  const int seed_bin = bin_holding(histogram, seeds, reserve_bin);

  // Positions of the set-aside candidates in [low, top).
  uint32_t* positions = s.positions.get(n_picks + 1);
  auto positions_in = [&](int low, int top) {
    const auto span = static_cast<unsigned>(top - low);
    size_t n = 0;
    for (size_t p = 0; p < n_picks; ++p) {
      positions[n] = pick_index(picks[p]);
      n += static_cast<unsigned>(pick_bin(picks[p]) - low) < span;
    }
    return n;
  };
  s.scored.reserve(4 * k);
  run.score_list(c, q, positions, positions_in(seed_bin, BOUND_BINS), s.scored);
  if (seed_bin == lowest_useful) return;  // every candidate that can count is scored

  double threshold = floor;
  if (s.scored.size() >= k) {
    auto kth = s.scored.begin() + static_cast<std::ptrdiff_t>(k - 1);
    std::nth_element(s.scored.begin(), kth, s.scored.end(), Better{});
    threshold = std::max(threshold, kth->score);
  }
  if (const Walk walk = order_walked_prefix(c, s.scored, limit, min_percentage); walk.complete)
    threshold = std::max(threshold, s.scored[walk.length - 1].score);
  int cut_bin = lowest_useful;
  while (cut_bin < seed_bin && bin_reach(cut_bin) < threshold) ++cut_bin;

  run.score_list(c, q, positions, positions_in(std::max(cut_bin, reserve_bin), seed_bin), s.scored);
  if (cut_bin < reserve_bin) {
    n_picks = run.collect_bins(c, q, ranges, cut_bin, reserve_bin, picks);
    positions = s.positions.get(n_picks + 1);
    run.score_list(c, q, positions, positions_in(cut_bin, reserve_bin), s.scored);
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
  if (s.scored.size() > k) {
    std::nth_element(s.scored.begin(), s.scored.begin() + static_cast<std::ptrdiff_t>(k), s.scored.end(), Better{});
    s.scored.resize(k);
  }
  s.scored.resize(order_walked_prefix(cache, s.scored, std::max<size_t>(limit, 1), min_percentage).length);
  return s.scored;
}

}  // namespace kelo::search

#include "search/extended_match.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <unordered_map>

#include <immintrin.h>

#include "analysis/decode.h"
#include "analysis/fingerprint.h"
#include "analysis/normalize.h"
#include "core/errors.h"
#include "index_store/local_feature_store.h"
#include "index_store/path_queries.h"
#include "index_store/schema.h"
#include "search/scoring.h"

namespace kelo::search {

namespace extended_detail {

using analysis::LOCAL_DESCRIPTOR_BYTES;

// Fewer keypoints than this on either side: too little to check a geometry.
constexpr size_t MIN_KEYPOINTS = 12;
// What confirms a match: matches consistent with one geometry whose descriptors are close
// (at most CLOSE_DISTANCE of the 128 bits apart), and the least share of the library picture
// the query may cover. The inliers of a copy or a detail lie mostly below 16 bits, those that
// agree by chance mostly at 20 to 32. Six close ones confirm anything; on an ordinary picture
// (its few keypoints, LIBRARY_KEYPOINTS, make chance agreement rare) four close ones confirm
// a query covering at least a tenth of it: a detail of a fifth of a picture keeps only some
// 35 of its keypoints. Page windows hold more keypoints, and text whose corners look alike,
// so four close matches there come by chance. On the quality benchmark's two query sets
// details found first rose from 78 and 77 % to 83 and 85 %, and on details cut anywhere and
// saved at a lower JPEG quality from 80 to 82 %; distractors scoring 80 went from 11 and 16 %
// to 10 and 18 % (the two more are frames of the same calibration chessboard). 20 bits gained
// nothing on the details cut anywhere; 28 confirmed more distractors (15 and 24 %).
constexpr int CLOSE_DISTANCE = 24;
constexpr int MIN_CLOSE_INLIERS = 6;
constexpr double MIN_COVERAGE = 0.03;
constexpr int FEW_CLOSE_INLIERS = 4;
constexpr double MIN_DETAIL_COVERAGE = 0.1;
// A picture the check could judge (enough keypoints on both sides) but did not confirm
// loses this much of a fingerprint score below CONFIRMED_BY_FINGERPRINT: such scores come
// from pictures of similar colour and layout, the usual false alarms.
constexpr double UNCONFIRMED_PENALTY = 10.0;
// Keypoints both sides need for a failed check to count against a picture: sparse pictures
// (plain graphics, small stimuli) fail the check even when they are the same picture.
constexpr size_t JUDGED_KEYPOINTS = 100;
constexpr double CONFIRMED_BY_FINGERPRINT = 90.0;
constexpr int MAX_MATCH_DISTANCE = 32;  // of the 128 bits stored
constexpr double RATIO = 0.8;
constexpr double MAX_ROTATION = 0.26;   // radians, about 15°: copies are upright
constexpr double MIN_SCALE = 0.05, MAX_SCALE = 8.0;
// Candidates the check looks at: the best of the fingerprint search, of the mirrored
// fingerprint search, and those the inverted index proposes.
constexpr size_t CHECK_FINGERPRINT = 40;
constexpr size_t CHECK_MIRRORED = 10;
constexpr size_t CHECK_PROPOSED = 60;
constexpr size_t CHECK_FIRST = 3;  // fingerprint hits checked before any other
// Descriptor comparisons one search may spend on checks (a query's keypoints times a library
// picture's or window's, twice where the mirror image is checked too): about 30 ms on one
// core. It bounds searches that check many pages (each page is two or three windows of some
// 300 keypoints) rather than the usual search, whose 100 to 120 photo checks take about
// 11 million; at that size it was measured to find as many screens of tall pages as twice it.
constexpr size_t CHECK_PAIRS = 16'000'000;
// A check this sure (a copy, a mirror, a screen of the page) settles what the search was for:
// only the next few candidates are still checked (other copies of the same picture sit next
// to it in the lists). Details and unrelated pictures rarely reach it and keep the budget.
constexpr int SURE_INLIERS = 20;
constexpr size_t CHECKS_AFTER_SURE = 6;
// Height of the windows a tall page is checked in, in widths of its frame.
constexpr int WINDOW_WIDTHS = 3;
// Share of the library picture a query must cover to count as the whole picture.
constexpr double WHOLE_COVERAGE = 0.8;
// Descriptor pieces the inverted index keys on: 20 bits each, from the leading bytes (ORB
// orders its tests so that the first ones are the least correlated). Long pieces keep the
// buckets short (about 20 keypoints each at 100 000 pictures), so a probe of the piece and
// of its one-bit neighbours visits few unrelated pictures; a 16-bit piece visited 15 times
// as many for the same recall of true matches.
constexpr int TABLES = 2;
constexpr int PIECE_BITS = 20;
constexpr size_t BUCKETS = size_t(1) << PIECE_BITS;

// A view of one picture's keypoints, stored or not.
struct FeatureView {
  int frame_width = 0, frame_height = 0;
  const uint16_t* x = nullptr;
  const uint16_t* y = nullptr;  // less `top`: a window of a page has its own frame
  int top = 0;
  const uint8_t* descriptors = nullptr;
  size_t n = 0;
};

FeatureView view_of(const analysis::LocalFeatures& f) {
  return {f.frame_width, f.frame_height, f.x.data(), f.y.data(), 0, f.descriptors.data(), f.size()};
}

// Distance and position travel packed in one integer (distance in the high bits), so that the
// nearest and second-nearest descriptor are kept without branches.
inline uint32_t packed_distance(uint64_t a0, uint64_t a1, const uint8_t* library, size_t j) {
  uint64_t x0, x1;
  std::memcpy(&x0, library + j * 16, 8);
  std::memcpy(&x1, library + j * 16 + 8, 8);
  return (uint32_t(std::popcount(x0 ^ a0) + std::popcount(x1 ^ a1)) << 20) | uint32_t(j);
}
inline void keep_two_least(uint32_t v, uint32_t& m1, uint32_t& m2) {
  m2 = std::min(m2, std::max(m1, v));
  m1 = std::min(m1, v);
}
inline void store_nearest(uint32_t b1, uint32_t b2, int* best_j, int* d1, int* d2) {
  *best_j = b1 == UINT32_MAX ? -1 : int(b1 & 0xfffff);
  *d1 = b1 == UINT32_MAX ? 1000 : int(b1 >> 20);
  *d2 = b2 == UINT32_MAX ? 1000 : int(b2 >> 20);
}

// For every query descriptor: the nearest and second-nearest library descriptor.
#define KELO_NEAREST_KERNEL(SUFFIX, ATTR)                                                                  \
  ATTR void nearest_##SUFFIX(const FeatureView& q, const FeatureView& l, int* best_j, int* d1, int* d2) { \
    static_assert(LOCAL_DESCRIPTOR_BYTES == 16);                                                         \
    const uint8_t* lib = l.descriptors;                                                                  \
    for (size_t i = 0; i < q.n; ++i) {                                                                   \
      uint64_t a0, a1;                                                                                   \
      std::memcpy(&a0, q.descriptors + i * 16, 8);                                                       \
      std::memcpy(&a1, q.descriptors + i * 16 + 8, 8);                                                   \
      /* two independent pairs of minima (even and odd positions), merged at the end */                \
      uint32_t e1 = UINT32_MAX, e2 = UINT32_MAX, o1 = UINT32_MAX, o2 = UINT32_MAX;                     \
      size_t j = 0;                                                                                      \
      for (; j + 2 <= l.n; j += 2) {                                                                     \
        const uint32_t ve = packed_distance(a0, a1, lib, j), vo = packed_distance(a0, a1, lib, j + 1);  \
        keep_two_least(ve, e1, e2);                                                                      \
        keep_two_least(vo, o1, o2);                                                                      \
      }                                                                                                  \
      if (j < l.n) keep_two_least(packed_distance(a0, a1, lib, j), e1, e2);                             \
      store_nearest(std::min(e1, o1), std::min(std::max(e1, o1), std::min(e2, o2)), best_j + i, d1 + i,  \
                    d2 + i);                                                                             \
    }                                                                                                    \
  }
KELO_NEAREST_KERNEL(generic, )
KELO_NEAREST_KERNEL(popcnt, [[gnu::target("popcnt")]])
#undef KELO_NEAREST_KERNEL

// Set bits of each 64-bit lane.
[[gnu::target("avx2")]] inline __m256i set_bits(__m256i x, __m256i lut, __m256i nibble, __m256i zero) {
  const __m256i c = _mm256_add_epi8(_mm256_shuffle_epi8(lut, _mm256_and_si256(x, nibble)),
                                    _mm256_shuffle_epi8(lut, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble)));
  return _mm256_sad_epu8(c, zero);
}

// The same with AVX2: four library descriptors per step, bits counted by nibble lookup, both
// minima kept per lane and merged at the end. Packed values stay below 2^32, so the unsigned
// 32-bit minimum and maximum order the 64-bit lanes correctly (their high halves are zero).
[[gnu::target("avx2,popcnt")]] void nearest_avx2(const FeatureView& q, const FeatureView& l, int* best_j, int* d1,
                                                 int* d2) {
  const __m256i lut = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2,
                                       3, 2, 3, 3, 4);
  const __m256i nibble = _mm256_set1_epi8(0x0f), zero = _mm256_setzero_si256();
  const __m256i none = _mm256_set1_epi64x(int64_t{UINT32_MAX});
  const __m256i first_positions = _mm256_setr_epi64x(0, 2, 1, 3), step = _mm256_set1_epi64x(4);
  const size_t n4 = l.n / 4 * 4;
  for (size_t i = 0; i < q.n; ++i) {
    const __m256i a =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q.descriptors + i * 16)));
    __m256i m1 = none, m2 = none, positions = first_positions;
    for (size_t j = 0; j < n4; j += 4) {
      const auto* lib = reinterpret_cast<const __m256i*>(l.descriptors + j * 16);
      const __m256i s0 = set_bits(_mm256_xor_si256(_mm256_loadu_si256(lib), a), lut, nibble, zero);  // j, j + 1
      const __m256i s1 = set_bits(_mm256_xor_si256(_mm256_loadu_si256(lib + 1), a), lut, nibble, zero);  // j + 2, j + 3
      // Lanes: j, j + 2, j + 1, j + 3.
      const __m256i d = _mm256_add_epi64(_mm256_unpacklo_epi64(s0, s1), _mm256_unpackhi_epi64(s0, s1));
      const __m256i v = _mm256_or_si256(_mm256_slli_epi64(d, 20), positions);
      m2 = _mm256_min_epu32(m2, _mm256_max_epu32(m1, v));
      m1 = _mm256_min_epu32(m1, v);
      positions = _mm256_add_epi64(positions, step);
    }
    alignas(32) uint64_t lanes1[4], lanes2[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes1), m1);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes2), m2);
    uint32_t b1 = UINT32_MAX, b2 = UINT32_MAX;
    for (int k = 0; k < 4; ++k) {
      keep_two_least(uint32_t(lanes1[k]), b1, b2);
      keep_two_least(uint32_t(lanes2[k]), b1, b2);
    }
    uint64_t a0, a1;
    std::memcpy(&a0, q.descriptors + i * 16, 8);
    std::memcpy(&a1, q.descriptors + i * 16 + 8, 8);
    for (size_t j = n4; j < l.n; ++j) keep_two_least(packed_distance(a0, a1, l.descriptors, j), b1, b2);
    store_nearest(b1, b2, best_j + i, d1 + i, d2 + i);
  }
}

void nearest(const FeatureView& q, const FeatureView& l, int* best_j, int* d1, int* d2, int kernel = -1) {
  static const int best = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") ? 2
                          : __builtin_cpu_supports("popcnt")                                 ? 1
                                                                                              : 0;
  switch (kernel < 0 ? best : std::min(kernel, best)) {
    case 2:
      nearest_avx2(q, l, best_j, d1, d2);
      break;
    case 1:
      nearest_popcnt(q, l, best_j, d1, d2);
      break;
    default:
      nearest_generic(q, l, best_j, d1, d2);
  }
}

struct Point {
  float x, y;
};
// q = (a, -b; b, a) p + (tx, ty): scale and rotation in (a, b), then a shift.
struct Similarity {
  double a = 1, b = 0, tx = 0, ty = 0;
};

int count_within(const Similarity& m, const std::vector<Point>& from, const std::vector<Point>& to, double threshold,
                 std::vector<uint8_t>* inside = nullptr) {
  const float a = float(m.a), b = float(m.b), tx = float(m.tx), ty = float(m.ty), t2 = float(threshold * threshold);
  int n = 0;
  for (size_t k = 0; k < from.size(); ++k) {
    const float ex = a * from[k].x - b * from[k].y + tx - to[k].x, ey = b * from[k].x + a * from[k].y + ty - to[k].y;
    const bool in = ex * ex + ey * ey <= t2;
    n += in;
    if (inside) (*inside)[k] = in;
  }
  return n;
}

// The upright similarity that most matches agree with (within `threshold` pixels): RANSAC on
// pairs of matches, as a general solver would do it, except that a pair whose transform turns
// or scales too far is dropped before its agreement is counted. Copies are upright, and most
// pairs of chance matches give a steep turn, so nine of ten hypotheses cost a few operations
// instead of a pass over the matches. The winner is refined by least squares on its inliers.
// Seeded by the match count: the same matches give the same answer.
int fit_upright_similarity(const std::vector<Point>& from, const std::vector<Point>& to, double threshold,
                           Similarity& best) {
  const size_t n = from.size();
  if (n < 2) return 0;
  constexpr int MAX_ITERATIONS = 1000;
  constexpr double CONFIDENCE = 0.995;
  // Looser than the final bound: a pair of close, slightly misplaced keypoints turns more.
  const double max_tan = std::tan(2 * MAX_ROTATION);
  std::minstd_rand rng{uint32_t(n)};
  int best_count = 0, iterations = MAX_ITERATIONS;
  for (int it = 0; it < iterations; ++it) {
    const size_t i = rng() % n, j = rng() % n;
    const double px = double(from[j].x) - from[i].x, py = double(from[j].y) - from[i].y;
    const double qx = double(to[j].x) - to[i].x, qy = double(to[j].y) - to[i].y;
    const double norm = px * px + py * py;
    if (i == j || norm < 4.0) continue;
    const double a = (qx * px + qy * py) / norm, b = (qy * px - qx * py) / norm;
    const double scale2 = a * a + b * b;
    if (a <= 0 || std::abs(b) > max_tan * a || scale2 < MIN_SCALE * MIN_SCALE || scale2 > MAX_SCALE * MAX_SCALE)
      continue;
    Similarity m{a, b, to[i].x - (a * from[i].x - b * from[i].y), to[i].y - (b * from[i].x + a * from[i].y)};
    const int count = count_within(m, from, to, threshold);
    if (count <= best_count) continue;
    best_count = count, best = m;
    const double w = double(count) / double(n);
    const double miss = 1.0 - w * w;
    if (miss <= 0) break;
    iterations = std::min(MAX_ITERATIONS, int(std::ceil(std::log(1.0 - CONFIDENCE) / std::log(miss))));
  }
  if (best_count < 2) return best_count;
  // Least squares over the inliers, kept where it agrees with at least as many.
  std::vector<uint8_t> inside(n);
  count_within(best, from, to, threshold, &inside);
  double fx = 0, fy = 0, tx = 0, ty = 0, k = 0;
  for (size_t i = 0; i < n; ++i)
    if (inside[i]) fx += from[i].x, fy += from[i].y, tx += to[i].x, ty += to[i].y, ++k;
  fx /= k, fy /= k, tx /= k, ty /= k;
  double sa = 0, sb = 0, norm = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!inside[i]) continue;
    const double px = from[i].x - fx, py = from[i].y - fy, qx = to[i].x - tx, qy = to[i].y - ty;
    sa += px * qx + py * qy, sb += px * qy - py * qx, norm += px * px + py * py;
  }
  if (norm > 0) {
    Similarity refined{sa / norm, sb / norm, 0, 0};
    refined.tx = tx - (refined.a * fx - refined.b * fy);
    refined.ty = ty - (refined.b * fx + refined.a * fy);
    const int count = count_within(refined, from, to, threshold);
    if (count >= best_count) best_count = count, best = refined;
  }
  return best_count;
}

Verification verify(const FeatureView& q, const FeatureView& l) {
  Verification v;
  if (q.n < MIN_KEYPOINTS || l.n < MIN_KEYPOINTS || l.frame_width <= 0 || l.frame_height <= 0) return v;
  v.judged = q.n >= JUDGED_KEYPOINTS && l.n >= JUDGED_KEYPOINTS;
  std::vector<int> best_j(q.n), d1(q.n), d2(q.n);
  nearest(q, l, best_j.data(), d1.data(), d2.data());
  // One query keypoint per library keypoint: the closest.
  std::vector<int> owner(l.n, -1);
  for (size_t i = 0; i < q.n; ++i) {
    if (best_j[i] < 0 || d1[i] > MAX_MATCH_DISTANCE || d1[i] >= RATIO * d2[i]) continue;
    int& o = owner[size_t(best_j[i])];
    if (o < 0 || d1[i] < d1[size_t(o)]) o = int(i);
  }
  std::vector<Point> from, to;
  std::vector<uint8_t> close;
  for (size_t j = 0; j < l.n; ++j) {
    if (owner[j] < 0) continue;
    const size_t i = size_t(owner[j]);
    from.push_back({float(q.x[i]), float(q.y[i])});
    to.push_back({float(l.x[j]), float(l.y[j] - l.top)});
    close.push_back(d1[i] <= CLOSE_DISTANCE);
  }
  v.matches = int(from.size());
  if (v.matches < FEW_CLOSE_INLIERS) return v;
  const double threshold = std::clamp(0.012 * std::max(l.frame_width, std::min(l.frame_height, 2 * l.frame_width)), 4.0, 8.0);
  Similarity m;
  v.inliers = fit_upright_similarity(from, to, threshold, m);
  if (v.inliers < 2) return v;
  const double a = m.a, b = m.b, tx = m.tx, ty = m.ty;
  const double scale = std::hypot(a, b), angle = std::atan2(b, a);
  if (!(scale >= MIN_SCALE && scale <= MAX_SCALE) || std::abs(angle) > MAX_ROTATION) return v;
  // The query's outline in the library frame.
  double x0 = 1e18, y0 = 1e18, x1 = -1e18, y1 = -1e18;
  for (auto [cx, cy] : {std::pair<double, double>{0, 0}, {double(q.frame_width), 0}, {0, double(q.frame_height)},
                        {double(q.frame_width), double(q.frame_height)}}) {
    const double px = a * cx - b * cy + tx, py = b * cx + a * cy + ty;
    x0 = std::min(x0, px), x1 = std::max(x1, px), y0 = std::min(y0, py), y1 = std::max(y1, py);
  }
  x0 = std::clamp(x0, 0.0, double(l.frame_width)), x1 = std::clamp(x1, 0.0, double(l.frame_width));
  y0 = std::clamp(y0, 0.0, double(l.frame_height)), y1 = std::clamp(y1, 0.0, double(l.frame_height));
  if (x1 - x0 < 1 || y1 - y0 < 1) return v;
  v.rect = {std::llround(x0), std::llround(y0), std::llround(x1 - x0), std::llround(y1 - y0)};
  v.coverage = (x1 - x0) * (y1 - y0) / (double(l.frame_width) * double(l.frame_height));
  std::vector<uint8_t> inside(from.size());
  count_within(m, from, to, threshold, &inside);
  for (size_t k = 0; k < from.size(); ++k) v.close_inliers += inside[k] && close[k];
  v.verified = (v.close_inliers >= MIN_CLOSE_INLIERS && v.coverage >= MIN_COVERAGE) ||
               (l.n <= size_t(analysis::LIBRARY_KEYPOINTS) && v.close_inliers >= FEW_CLOSE_INLIERS &&
                v.coverage >= MIN_DETAIL_COVERAGE);
  return v;
}

// The better of the query's and its mirror image's check, each where asked for.
Verification verify_both(const ExtendedQuery& query, const FeatureView& library, bool with_plain, bool with_mirror) {
  Verification plain = with_plain ? verify(view_of(query.local), library) : Verification{};
  if (!with_mirror) return plain;
  Verification mirrored = verify(view_of(query.local_mirrored), library);
  mirrored.mirrored = true;
  if (mirrored.verified && (!plain.verified || mirrored.inliers > plain.inliers)) return mirrored;
  plain.judged = plain.judged || mirrored.judged;
  return plain;
}

}  // namespace extended_detail

struct LocalIndex {
  struct Picture {
    int64_t id = 0, file_size = 0, width = 0, height = 0;
    uint32_t path_offset = 0, path_length = 0, name_offset = 0, name_length = 0;
    int frame_width = 0, frame_height = 0;
    uint32_t first_view = 0, views = 0;
  };
  // What a check compares against: a picture whole, or a window of a tall page (two
  // neighbouring bands of it; a page's keypoints are held in the order of their height, so
  // that a window's are one run of them).
  struct View {
    uint32_t picture = 0;
    uint32_t first = 0, count = 0;  // keypoints
    int top = 0, height = 0;        // in the picture's frame
    uint32_t band = 0, bands = 1;   // the bands it joins
  };
  DbSignature sig;
  index_store::LocalFeatureSignature local_sig;
  std::vector<Picture> pictures;
  std::vector<View> views;
  std::vector<uint32_t> band_first;  // per band: its first keypoint (and one past the last band)
  std::unordered_map<int64_t, uint32_t> position_of_id;
  std::string text;
  std::vector<uint16_t> x, y;
  std::vector<uint8_t> descriptors;
  // Per table: bucket starts (BUCKETS + 1) into postings, each posting a band position.
  std::vector<uint32_t> starts[extended_detail::TABLES];
  std::vector<uint32_t> postings[extended_detail::TABLES];

  extended_detail::FeatureView features(uint32_t v) const {
    const View& view = views[v];
    return {pictures[view.picture].frame_width, view.height, x.data() + view.first, y.data() + view.first, view.top,
            descriptors.data() + size_t(view.first) * analysis::LOCAL_DESCRIPTOR_BYTES, view.count};
  }
  std::string path(uint32_t p) const { return text.substr(pictures[p].path_offset, pictures[p].path_length); }
  std::string name(uint32_t p) const { return text.substr(pictures[p].name_offset, pictures[p].name_length); }
};

namespace extended_detail {

inline uint32_t piece(const uint8_t* descriptor, int table) {
  uint64_t lead = 0;
  for (int b = 0; b < (TABLES * PIECE_BITS + 7) / 8; ++b) lead |= uint64_t(descriptor[b]) << (8 * b);
  return uint32_t(lead >> (table * PIECE_BITS)) & uint32_t(BUCKETS - 1);
}

// Tops of the bands of a page, in its frame: a picture up to three widths high is one band;
// a taller page is cut into bands of one and a half widths, and checked in windows of two
// neighbouring bands, so that any screen up to one and a half widths high lies wholly in one
// window. A check then compares a screen with a few hundred keypoints instead of the page's
// thousands, and the inverted index's votes for the right part of a page are not drowned by
// the rest.
std::vector<int> page_bands(int frame_width, int frame_height) {
  const int window = WINDOW_WIDTHS * frame_width;
  if (frame_width <= 0 || frame_height <= window) return {0};
  std::vector<int> tops;
  for (int top = 0; top < frame_height; top += window / 2) tops.push_back(top);
  return tops;
}

std::shared_ptr<LocalIndex> pack_local_index(std::vector<LocalIndexEntry>& entries) {
  auto index = std::make_shared<LocalIndex>();
  size_t keypoints = 0;
  for (const auto& e : entries) keypoints += e.features.size();
  index->pictures.reserve(entries.size());
  index->views.reserve(entries.size());
  index->x.reserve(keypoints);
  index->y.reserve(keypoints);
  index->descriptors.reserve(keypoints * LOCAL_DESCRIPTOR_BYTES);
  for (auto& e : entries) {
    LocalIndex::Picture p;
    p.id = e.id, p.file_size = e.file_size, p.width = e.width, p.height = e.height;
    p.path_offset = uint32_t(index->text.size()), p.path_length = uint32_t(e.path.size());
    index->text += e.path;
    p.name_offset = uint32_t(index->text.size()), p.name_length = uint32_t(e.name.size());
    index->text += e.name;
    p.frame_width = e.features.frame_width, p.frame_height = e.features.frame_height;
    const std::vector<int> tops = page_bands(p.frame_width, p.frame_height);
    std::vector<uint32_t> order(e.features.size());
    for (uint32_t k = 0; k < order.size(); ++k) order[k] = k;
    if (tops.size() > 1)
      std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return e.features.y[a] < e.features.y[b]; });
    const uint32_t first_keypoint = uint32_t(index->x.size()), first_band = uint32_t(index->band_first.size());
    size_t next = 0;
    for (size_t b = 0; b < tops.size(); ++b) {
      index->band_first.push_back(first_keypoint + uint32_t(next));
      const int bottom = b + 1 < tops.size() ? tops[b + 1] : INT_MAX;
      for (; next < order.size() && e.features.y[order[next]] < bottom; ++next) {
        const uint32_t k = order[next];
        index->x.push_back(e.features.x[k]);
        index->y.push_back(e.features.y[k]);
        const uint8_t* d = &e.features.descriptors[size_t(k) * LOCAL_DESCRIPTOR_BYTES];
        index->descriptors.insert(index->descriptors.end(), d, d + LOCAL_DESCRIPTOR_BYTES);
      }
    }
    const uint32_t end_keypoint = uint32_t(index->x.size());
    auto band_start = [&](size_t b) { return b < tops.size() ? index->band_first[first_band + b] : end_keypoint; };
    p.first_view = uint32_t(index->views.size());
    for (size_t w = 0; w < std::max<size_t>(1, tops.size() - 1); ++w) {
      const size_t bands = std::min<size_t>(2, tops.size());
      LocalIndex::View view;
      view.picture = uint32_t(index->pictures.size());
      view.first = band_start(w);
      view.count = band_start(w + bands) - view.first;
      view.top = tops[w];
      view.height = (w + bands < tops.size() ? tops[w + bands] : p.frame_height) - view.top;
      view.band = first_band + uint32_t(w), view.bands = uint32_t(bands);
      index->views.push_back(view);
    }
    p.views = uint32_t(index->views.size()) - p.first_view;
    index->position_of_id[p.id] = uint32_t(index->pictures.size());
    index->pictures.push_back(p);
    e.features = {};
  }
  const size_t held = index->x.size();
  index->band_first.push_back(uint32_t(held));
  for (int t = 0; t < TABLES; ++t) {
    std::vector<uint32_t>& starts = index->starts[t];
    starts.assign(BUCKETS + 1, 0);
    for (size_t k = 0; k < held; ++k) ++starts[piece(&index->descriptors[k * LOCAL_DESCRIPTOR_BYTES], t) + 1];
    for (size_t b = 0; b < BUCKETS; ++b) starts[b + 1] += starts[b];
    std::vector<uint32_t> fill(starts.begin(), starts.end() - 1);
    index->postings[t].resize(held);
    for (uint32_t band = 0; band + 1 < index->band_first.size(); ++band)
      for (uint32_t k = index->band_first[band]; k < index->band_first[band + 1]; ++k)
        index->postings[t][fill[piece(&index->descriptors[size_t(k) * LOCAL_DESCRIPTOR_BYTES], t)]++] = band;
  }
  return index;
}

std::shared_ptr<const LocalIndex> read_local_index(const std::string& db_path) {
  index_store::Connection con = index_store::connect_db(db_path);
  std::vector<LocalIndexEntry> entries;
  DbSignature sig = _db_signature(con);
  index_store::LocalFeatureSignature local_sig;
  if (index_store::has_local_feature_table(con)) {
    local_sig = index_store::local_feature_signature(con);
    auto rows = con.prepare(
        "SELECT l.image_id, i.path, i.name, i.file_size, i.width, i.height, l.data"
        " FROM image_local_features l JOIN images i ON i.id = l.image_id WHERE l.version = ? ORDER BY i.path");
    rows.bind(1, analysis::LOCAL_FEATURES_VERSION);
    while (rows.step()) {
      auto features = analysis::decode_local_features(rows.blob_view(6));
      if (!features || features->size() == 0) continue;
      LocalIndexEntry e;
      e.id = rows.int64(0);
      e.path = rows.text(1);
      e.name = rows.text(2);
      e.file_size = rows.int64(3);
      e.width = rows.int64(4);
      e.height = rows.int64(5);
      e.features = std::move(*features);
      entries.push_back(std::move(e));
    }
  }
  con.close();
  auto index = pack_local_index(entries);
  index->sig = sig;
  index->local_sig = local_sig;
  return index;
}

// One record per database path, replaced when the index changes; a record is never changed
// after it is built. The mutex guards `records` and makes concurrent builds wait for one.
// Never destroyed: a warm-up thread may still be building a record while the process exits.
struct LocalIndexSlot {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const LocalIndex>> records;
};
LocalIndexSlot& local_index_slot() {
  static LocalIndexSlot* slot = new LocalIndexSlot;
  return *slot;
}

double rounded_percentage(double pct) { return std::round(pct * 10.0) / 10.0; }

struct Candidate {
  Json record;              // the fingerprint search's record, or one made here
  double spec = -1;         // score of the fingerprint search (percentage); -1: not known yet
  double mirrored = -1;     // score of the mirrored fingerprint search
  bool region_hit = false;  // the fingerprint search matched one of the picture's tiles
  bool plain_check = false;   // among the fingerprint hits or the proposals: check the query
  bool mirror_check = false;  // among the best of the mirrored fingerprint search: check its mirror
  std::optional<Verification> check;
  int64_t width = 0, height = 0;
  std::string path;
};

// Fingerprint scores of pictures the fingerprint search did not list (whole image only).
void fill_spec_scores(const std::string& db_path, const analysis::ImageFeatures& query,
                      std::unordered_map<int64_t, Candidate>& candidates) {
  std::vector<int64_t> ids;
  for (auto& [id, c] : candidates)
    if (c.spec < 0) ids.push_back(id);
  if (ids.empty()) return;
  index_store::Connection con = index_store::connect_db(db_path);
  auto stmt = con.prepare("SELECT phash, dhash, color_json, width, height FROM images WHERE id = ?");
  for (int64_t id : ids) {
    stmt.reset();
    stmt.bind(1, id);
    double pct = 0;
    if (stmt.step()) {
      CandidateRow row{stmt.text(0), stmt.text(1), stmt.text(2), stmt.int64(3), stmt.int64(4)};
      try {
        pct = score_percentage(score_row(query, row));
      } catch (const std::exception&) {
        pct = 0;
      }
    }
    candidates[id].spec = pct;
  }
}

bool in_scope(const std::string& path, const ScopePaths& scope_paths) {
  if (!scope_paths) return true;
  for (const std::string& root : *scope_paths)
    if (!root.empty() && index_store::path_is_under(path, root)) return true;
  return false;
}

// The band a tile hit of the fingerprint search covers, as (top, height) in the picture's
// pixels (tiles are cut from a reduced copy of the picture).
std::pair<double, double> tile_band(const Candidate& c) {
  const int source_height = analysis::normalized_region_dimensions(int(c.width), int(c.height)).second;
  const double sy = source_height > 0 ? double(c.height) / source_height : 1.0;
  return {c.record.value("region_y", 0.0) * sy, c.record.value("region_height", 0.0) * sy};
}

Json rect_json(const MatchRect& r) {
  Json j = Json::object();
  j["x"] = r.x;
  j["y"] = r.y;
  j["width"] = r.width;
  j["height"] = r.height;
  return j;
}

}  // namespace extended_detail

ExtendedQuery prepare_extended_query(analysis::Image decoded) {
  ExtendedQuery q;
  analysis::Image normalized = analysis::normalize_image(std::move(decoded));
  q.query.features = analysis::extract_features_from_normalized(normalized);
  q.mirrored = analysis::extract_features_from_normalized(analysis::apply_orientation(normalized, 2));
  try {
    q.local = analysis::query_local_features(normalized, false);
    q.local_mirrored = analysis::query_local_features(normalized, true);
  } catch (const std::exception&) {
    // Without keypoints the query is still searched by its fingerprints.
    q.local = {};
    q.local_mirrored = {};
  }
  if (analysis::expected_region_tile_count(normalized.width, normalized.height) > 0)
    q.query.regions = analysis::region_features_of_source(analysis::reduce_region_source(std::move(normalized)));
  return q;
}

Verification verify_local_match(const analysis::LocalFeatures& query, const analysis::LocalFeatures& library) {
  return extended_detail::verify(extended_detail::view_of(query), extended_detail::view_of(library));
}

std::vector<int> nearest_descriptors(const analysis::LocalFeatures& query, const analysis::LocalFeatures& library,
                                     int kernel) {
  std::vector<int> out(3 * query.size());
  extended_detail::nearest(extended_detail::view_of(query), extended_detail::view_of(library), out.data(),
                           out.data() + query.size(), out.data() + 2 * query.size(), kernel);
  return out;
}

double verified_score(int inliers) {
  using namespace extended_detail;
  return std::min(99.0, 80.0 + 0.75 * std::max(0, inliers - MIN_CLOSE_INLIERS));
}

size_t local_index_pictures(const LocalIndex& index) { return index.pictures.size(); }
size_t local_index_keypoints(const LocalIndex& index) { return index.x.size(); }
size_t local_index_bytes(const LocalIndex& index) {
  size_t bytes = index.pictures.capacity() * sizeof(LocalIndex::Picture) +
                 index.views.capacity() * sizeof(LocalIndex::View) + index.band_first.capacity() * 4 +
                 index.text.capacity() +
                 index.x.capacity() * 2 + index.y.capacity() * 2 + index.descriptors.capacity() +
                 index.position_of_id.size() * (sizeof(int64_t) + sizeof(uint32_t) + 2 * sizeof(void*));
  for (int t = 0; t < extended_detail::TABLES; ++t)
    bytes += (index.starts[t].capacity() + index.postings[t].capacity()) * sizeof(uint32_t);
  return bytes;
}

std::shared_ptr<const LocalIndex> build_local_index(std::vector<LocalIndexEntry> entries) {
  return extended_detail::pack_local_index(entries);
}

std::shared_ptr<const LocalIndex> get_local_index(const std::string& db_path) {
  using namespace extended_detail;
  DbSignature sig;
  index_store::LocalFeatureSignature local_sig;
  {
    index_store::Connection con = index_store::connect_db(db_path);
    sig = _db_signature(con);
    if (index_store::has_local_feature_table(con)) local_sig = index_store::local_feature_signature(con);
  }
  LocalIndexSlot& slot = local_index_slot();
  std::lock_guard lock(slot.mutex);
  auto& record = slot.records[db_path];
  if (!record || !(record->sig == sig) || !(record->local_sig == local_sig)) record = read_local_index(db_path);
  return record;
}

void warm_search_async(const std::string& db_path) {
  warm_in_background([db_path] {
    get_search_cache(db_path);
    get_local_index(db_path);
  });
}

namespace extended_detail {

// Votes of every view in the record (by position): how many query keypoints share a
// descriptor piece with its bands, crowded pieces weighing less, over the square root of its
// keypoints so that busy pictures do not win by size.
std::vector<float> view_votes(const LocalIndex& index, const analysis::LocalFeatures& query) {
  const size_t n = index.views.size(), bands = index.band_first.size() - 1;
  if (n == 0 || query.size() == 0) return std::vector<float>(n, 0.0f);
  // Votes and the last query keypoint that voted sit side by side: each visit of a posting
  // touches one cache line, and the visits are memory-bound.
  struct Tally {
    float votes = 0.0f;
    uint32_t stamp = UINT32_MAX;
  };
  std::vector<Tally> tally(bands);
  const double mean_bucket = double(index.x.size()) / double(BUCKETS);
  const uint32_t crowded = uint32_t(4.0 * mean_bucket + 8.0);
  const double weight_scale = 4.0 * mean_bucket + 1.0;
  constexpr int PROBES = TABLES * (PIECE_BITS + 1);
  uint32_t keys[PROBES];
  for (uint32_t i = 0; i < query.size(); ++i) {
    const uint8_t* d = &query.descriptors[size_t(i) * LOCAL_DESCRIPTOR_BYTES];
    // The piece itself and every piece one bit away (a matching descriptor of a copy differs
    // in some of its bits, often in one bit of a piece). All bucket bounds of a keypoint are
    // fetched ahead of the visits: they lie far apart in memory.
    for (int t = 0; t < TABLES; ++t) {
      const uint32_t key = piece(d, t);
      keys[t * (PIECE_BITS + 1)] = key;
      for (int flip = 0; flip < PIECE_BITS; ++flip) keys[t * (PIECE_BITS + 1) + 1 + flip] = key ^ (1u << flip);
    }
    for (int r = 0; r < PROBES; ++r) __builtin_prefetch(&index.starts[r / (PIECE_BITS + 1)][keys[r]]);
    for (int r = 0; r < PROBES; ++r) {
      const std::vector<uint32_t>& starts = index.starts[r / (PIECE_BITS + 1)];
      const uint32_t* postings = index.postings[r / (PIECE_BITS + 1)].data();
      const uint32_t b = starts[keys[r]], e = starts[keys[r] + 1];
      // Crowded buckets (flat areas give many alike descriptors) say little and cost the
      // most: past four times the mean they are skipped, below it they weigh less.
      if (e - b > crowded) continue;
      const float weight = float(1.0 / (1.0 + double(e - b) / weight_scale));
      for (uint32_t p = b; p < e; ++p) {
        Tally& c = tally[postings[p]];
        if (c.stamp == i) continue;  // one vote per query keypoint and picture
        c.stamp = i;
        c.votes += weight;
      }
    }
  }
  std::vector<float> votes(n, 0.0f);
  for (size_t v = 0; v < n; ++v) {
    const LocalIndex::View& view = index.views[v];
    float sum = 0;
    for (uint32_t b = view.band; b < view.band + view.bands; ++b) sum += tally[b].votes;
    if (sum > 0) votes[v] = sum / float(std::sqrt(std::max<double>(view.count, 25.0)));
  }
  return votes;
}

// Positions of the `count` best-voted views, best first.
std::vector<uint32_t> best_voted(const std::vector<float>& votes, size_t count) {
  std::vector<uint32_t> order;
  for (uint32_t p = 0; p < votes.size(); ++p)
    if (votes[p] > 0) order.push_back(p);
  const size_t k = std::min(count, order.size());
  std::partial_sort(order.begin(), order.begin() + ptrdiff_t(k), order.end(),
                    [&](uint32_t a, uint32_t b) { return votes[a] > votes[b] || (votes[a] == votes[b] && a < b); });
  order.resize(k);
  return order;
}

}  // namespace extended_detail

Json search_extended(const ExtendedQuery& query, int limit, const std::string& db_path,
                     const paths::ShareMappings& mappings, double min_score, const ScopePaths& scope_paths_arg) {
  using namespace extended_detail;
  limit = std::clamp(limit, 1, 100);
  ScopePaths scope_paths = scope_paths_arg;
  if (scope_paths) {
    std::vector<std::string> roots;
    for (const auto& s : *scope_paths)
      if (!s.empty()) roots.push_back(s);
    if (roots.empty()) return Json::array();
    scope_paths = std::move(roots);
  }
  // Fingerprint hits taken from each search: the checks look at the first few dozen, and
  // pictures outside these lists get their fingerprint score from the index when needed.
  constexpr int WIDE = 50;
  Json spec = Json::array(), mirrored = Json::array();
  try {
    // Both searches on one state of the index: its signature is read once.
    auto cache = get_search_cache(db_path);
    for (const SearchHit& h : search_cache_multi_hits(*cache, query.query.regions, query.query.features, WIDE, 0.0,
                                                      scope_paths))
      spec.push_back(search_result_record(h, mappings));
    for (const SearchHit& h : search_cache_hits(*cache, query.mirrored, WIDE, 0.0, scope_paths))
      mirrored.push_back(search_result_record(h, mappings));
  } catch (const std::exception&) {
    // The searches that fall back to reading the index row by row.
    spec = search_similar_multi(query.query.regions, query.query.features, WIDE, db_path, mappings, 0.0, scope_paths);
    mirrored = search_similar(query.mirrored, WIDE, db_path, mappings, 0.0, std::nullopt, scope_paths);
  }

  std::unordered_map<int64_t, Candidate> candidates;
  // Candidates to check: of the fingerprint search, of its mirror, of the inverted index.
  std::vector<int64_t> fingerprint_list, mirrored_list, proposed_list;
  for (const Json& rec : spec) {
    const int64_t id = rec.value("id", int64_t{0});
    if (id == 0 || candidates.count(id)) continue;
    Candidate& c = candidates[id];
    c.record = rec;
    c.spec = rec.value("score", 0.0);
    c.region_hit = rec.value("match_type", std::string()) == "region";
    c.width = rec.value("width", int64_t{0});
    c.height = rec.value("height", int64_t{0});
    c.path = rec.value("path", std::string());
    if (fingerprint_list.size() < CHECK_FINGERPRINT) {
      c.plain_check = true;
      fingerprint_list.push_back(id);
    }
  }
  size_t mirrored_taken = 0;
  for (const Json& rec : mirrored) {
    const int64_t id = rec.value("id", int64_t{0});
    if (id == 0) continue;
    auto [it, fresh] = candidates.try_emplace(id);
    Candidate& c = it->second;
    if (fresh) {
      c.record = rec;
      c.width = rec.value("width", int64_t{0});
      c.height = rec.value("height", int64_t{0});
      c.path = rec.value("path", std::string());
    }
    c.mirrored = std::max(c.mirrored, rec.value("score", 0.0));
    if (mirrored_taken++ < CHECK_MIRRORED) {
      c.mirror_check = true;
      mirrored_list.push_back(id);
    }
  }

  std::shared_ptr<const LocalIndex> index;
  if (query.local.size() >= MIN_KEYPOINTS || query.local_mirrored.size() >= MIN_KEYPOINTS) {
    try {
      index = get_local_index(db_path);
    } catch (const std::exception& e) {
      // The index still answers by fingerprints; say why the keypoints are missing.
      std::fprintf(stderr, "local features unavailable: %s\n", e.what());
    }
  }
  if (index) {
    const std::vector<float> votes = view_votes(*index, query.local);
    // A picture's best-voted view, and its second best (or none) where it has windows.
    auto best_views = [&](uint32_t p) {
      const LocalIndex::Picture& pic = index->pictures[p];
      uint32_t best = pic.first_view, second = UINT32_MAX;
      for (uint32_t v = pic.first_view + 1; v < pic.first_view + pic.views; ++v) {
        if (votes[v] > votes[best]) {
          second = best, best = v;
        } else if (second == UINT32_MAX || votes[v] > votes[second]) {
          second = v;
        }
      }
      return std::pair{best, second};
    };
    for (uint32_t v : best_voted(votes, CHECK_PROPOSED)) {
      const uint32_t p = index->views[v].picture;
      const std::string path = index->path(p);
      if (!in_scope(path, scope_paths)) continue;
      const int64_t id = index->pictures[p].id;
      auto [it, fresh] = candidates.try_emplace(id);
      if (fresh) {
        const LocalIndex::Picture& pic = index->pictures[p];
        SearchHit hit;
        hit.id = id;
        hit.path = path;
        hit.name = index->name(p);
        hit.width = pic.width;
        hit.height = pic.height;
        hit.file_size = pic.file_size;
        it->second.record = search_result_record(hit, mappings);
        it->second.width = pic.width;
        it->second.height = pic.height;
        it->second.path = path;
      }
      if (!it->second.plain_check) {
        it->second.plain_check = true;
        proposed_list.push_back(id);
      }
    }
    // The order of the checks: the best few fingerprint hits first (a failed check is what
    // lowers a look-alike), then the other fingerprint hits and the proposals by their votes,
    // two of them to every one of the mirrored list, until the budget is spent.
    auto votes_of = [&](int64_t id) {
      auto pos = index->position_of_id.find(id);
      return pos == index->position_of_id.end() ? -1.0f : votes[best_views(pos->second).first];
    };
    const size_t front = std::min(CHECK_FIRST, fingerprint_list.size());
    std::vector<int64_t> primary(fingerprint_list.begin(), fingerprint_list.begin() + ptrdiff_t(front));
    std::vector<int64_t> rest(fingerprint_list.begin() + ptrdiff_t(front), fingerprint_list.end());
    rest.insert(rest.end(), proposed_list.begin(), proposed_list.end());
    std::stable_sort(rest.begin(), rest.end(), [&](int64_t a, int64_t b) { return votes_of(a) > votes_of(b); });
    primary.insert(primary.end(), rest.begin(), rest.end());
    size_t pairs = 0, next_primary = 0, next_mirrored = 0, checks_left = SIZE_MAX;
    auto check_view = [&](const Candidate& c, uint32_t v) {
      const FeatureView library = index->features(v);
      pairs += library.n * ((c.plain_check ? query.local.size() : 0) + (c.mirror_check ? query.local_mirrored.size() : 0));
      Verification r = verify_both(query, library, c.plain_check, c.mirror_check);
      // From the window's frame to the page's.
      const LocalIndex::View& view = index->views[v];
      const LocalIndex::Picture& pic = index->pictures[view.picture];
      if (pic.views > 1 && r.verified) {
        r.rect.y += view.top;
        r.coverage = double(r.rect.width) * double(r.rect.height) /
                     (double(pic.frame_width) * double(std::max(1, pic.frame_height)));
      }
      return r;
    };
    auto check = [&](int64_t id) {
      Candidate& c = candidates[id];
      if (c.check) return;
      auto pos = index->position_of_id.find(id);
      if (pos == index->position_of_id.end()) return;
      const uint32_t p = pos->second;
      const LocalIndex::Picture& pic = index->pictures[p];
      // A page is checked in its two best-voted windows and, for a tile of the fingerprint
      // search, in the window of that tile.
      std::vector<uint32_t> windows;
      const auto [best, second] = best_views(p);
      windows.push_back(best);
      if (second != UINT32_MAX) windows.push_back(second);
      if (c.region_hit && pic.views > 1 && c.height > 0) {
        const auto [band_top, band_height] = tile_band(c);
        const double centre = (band_top + band_height / 2) * pic.frame_height / double(c.height);
        auto distance = [&](uint32_t v) {
          return std::abs(index->views[v].top + index->views[v].height / 2.0 - centre);
        };
        uint32_t tile_window = pic.first_view;
        for (uint32_t v = pic.first_view + 1; v < pic.first_view + pic.views; ++v)
          if (distance(v) < distance(tile_window)) tile_window = v;
        if (std::find(windows.begin(), windows.end(), tile_window) == windows.end()) windows.push_back(tile_window);
      }
      for (uint32_t v : windows) {
        Verification r = check_view(c, v);
        if (!c.check || std::pair(r.verified, r.inliers) > std::pair(c.check->verified, c.check->inliers)) c.check = r;
        if (c.check->verified && c.check->inliers >= SURE_INLIERS) break;
      }
      if (checks_left != SIZE_MAX) --checks_left;
      else if (c.check->verified && c.check->inliers >= SURE_INLIERS) checks_left = CHECKS_AFTER_SURE;
    };
    auto more = [&] { return pairs < CHECK_PAIRS && checks_left > 0; };
    while (more() && (next_primary < primary.size() || next_mirrored < mirrored_list.size())) {
      for (int k = 0; k < 2 && next_primary < primary.size() && more(); ++k) check(primary[next_primary++]);
      if (next_mirrored < mirrored_list.size() && more()) check(mirrored_list[next_mirrored++]);
    }
  }
  fill_spec_scores(db_path, query.query.features, candidates);

  struct Ranked {
    double score, spec;
    int64_t id;
  };
  std::vector<Ranked> ranked;
  for (auto& [id, c] : candidates) {
    double score = c.spec;
    if (c.check && c.check->verified) {
      score = std::max(score, verified_score(c.check->inliers));
      if (c.check->mirrored) score = std::max(score, c.mirrored);
    } else if (c.check && c.check->judged && score < CONFIRMED_BY_FINGERPRINT) {
      score = std::max(0.0, score - UNCONFIRMED_PENALTY);
    }
    score = rounded_percentage(score);
    if (score < min_score) continue;
    ranked.push_back({score, c.spec, id});
  }
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.spec != b.spec) return a.spec > b.spec;
    return a.id < b.id;
  });
  if (ranked.size() > size_t(limit)) ranked.resize(size_t(limit));

  Json out = Json::array();
  for (const Ranked& r : ranked) {
    Candidate& c = candidates[r.id];
    Json rec = c.record;
    rec["score"] = r.score;
    std::string kind = c.region_hit ? "tile" : "whole";
    std::optional<MatchRect> rect;
    if (c.check && c.check->verified) {
      const Verification& v = *c.check;
      auto pos = index->position_of_id.find(r.id);
      const LocalIndex::Picture& pic = index->pictures[pos->second];
      const double sx = double(c.width) / std::max(1, pic.frame_width);
      const double sy = double(c.height) / std::max(1, pic.frame_height);
      rect = MatchRect{std::llround(v.rect.x * sx), std::llround(v.rect.y * sy), std::llround(v.rect.width * sx),
                       std::llround(v.rect.height * sy)};
      const bool tall = c.height > 2 * c.width;
      if (v.mirrored) {
        kind = "mirrored";
      } else if (v.coverage >= WHOLE_COVERAGE) {
        kind = "whole";
      } else if (tall && v.rect.width >= WHOLE_COVERAGE * pic.frame_width) {
        kind = "tile";
      } else {
        kind = "detail";
      }
    } else if (c.region_hit && c.width > 0 && c.height > 0) {
      const auto [band_top, band_height] = tile_band(c);
      rect = MatchRect{0, std::llround(band_top), c.width, std::llround(band_height)};
    }
    rec["match_kind"] = kind;
    if (rect) rec["match_rect"] = rect_json(*rect);
    out.push_back(std::move(rec));
  }
  return out;
}

analysis::QueryFeatures search_query_picture(analysis::Image decoded, int limit, const std::string& db_path,
                                             const paths::ShareMappings& mappings, double min_score,
                                             const ScopePaths& scope_paths, bool extended_match, Json& results) {
  if (extended_match) {
    ExtendedQuery q = prepare_extended_query(std::move(decoded));
    results = search_extended(q, limit, db_path, mappings, min_score, scope_paths);
    return std::move(q.query);
  }
  analysis::QueryFeatures query;
  analysis::Image normalized = analysis::normalize_image(std::move(decoded));
  query.features = analysis::extract_features_from_normalized(normalized);
  if (analysis::expected_region_tile_count(normalized.width, normalized.height) > 0)
    query.regions = analysis::region_features_of_source(analysis::reduce_region_source(std::move(normalized)));
  results = search_similar_multi(query.regions, query.features, limit, db_path, mappings, min_score, scope_paths);
  return query;
}

analysis::QueryFeatures search_query_bytes(std::string_view bytes, int limit, const std::string& db_path,
                                           const paths::ShareMappings& mappings, double min_score,
                                           const ScopePaths& scope_paths, bool extended_match, Json& results) {
  return search_query_picture(analysis::decode_image_bytes(bytes, "<upload>"), limit, db_path, mappings, min_score,
                              scope_paths, extended_match, results);
}

}  // namespace kelo::search

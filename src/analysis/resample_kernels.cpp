#include "analysis/resample_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KELO_HAVE_AVX2_KERNELS 1
#endif

namespace kelo::analysis::resample_kernels {

namespace kernels_detail {

constexpr int kPrecisionBits = 22;  // 32 - 8 - 2: room for the sum of 8-bit products
constexpr int32_t kHalf = 1 << (kPrecisionBits - 1);

inline uint8_t clip8(int32_t v) {
  if (v >= (1 << kPrecisionBits << 8)) return 255;
  if (v <= 0) return 0;
  return static_cast<uint8_t>(v >> kPrecisionBits);
}

inline uint8_t luma(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint8_t>((r * 19595 + g * 38470 + b * 7471 + 0x8000) >> 16);
}

inline int32_t plane_sum_portable(const uint8_t* p, const int32_t* w, int n) {
  int32_t acc = kHalf;
  for (int t = 0; t < n; ++t) acc += int32_t(p[t]) * w[t];
  return acc;
}

void plane_row_portable(const uint8_t* in, int, const int* start, const int* count, const int32_t* weights,
                        const int16_t*, int ksize, int out_size, uint8_t* out) {
  for (int i = 0; i < out_size; ++i)
    out[i] = clip8(plane_sum_portable(in + start[i], weights + size_t(i) * size_t(ksize), count[i]));
}

void rows_portable(const uint8_t* const* rows, const int32_t* w, int n, size_t width, uint8_t* out) {
  constexpr size_t kBlock = 256;  // accumulators that stay in L1 across the taps
  int32_t acc[kBlock];
  for (size_t x0 = 0; x0 < width; x0 += kBlock) {
    const size_t m = width - x0 < kBlock ? width - x0 : kBlock;
    for (size_t x = 0; x < m; ++x) acc[x] = kHalf;
    for (int t = 0; t < n; ++t) {
      const uint8_t* row = rows[t] + x0;
      const int32_t wt = w[t];
      for (size_t x = 0; x < m; ++x) acc[x] += int32_t(row[x]) * wt;
    }
    for (size_t x = 0; x < m; ++x) out[x0 + x] = clip8(acc[x]);
  }
}

void split_rgb_portable(const uint8_t* rgb, uint8_t* r, uint8_t* g, uint8_t* b, int n) {
  for (int x = 0; x < n; ++x, rgb += 3) {
    r[x] = rgb[0];
    g[x] = rgb[1];
    b[x] = rgb[2];
  }
}

void grey_portable(const uint8_t* r, const uint8_t* g, const uint8_t* b, uint8_t* out, int n) {
  for (int x = 0; x < n; ++x) out[x] = luma(r[x], g[x], b[x]);
}

#ifdef KELO_HAVE_AVX2_KERNELS

#define KELO_AVX2 __attribute__((target("avx2")))

KELO_AVX2 inline __m256i widen8(const uint8_t* p) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

KELO_AVX2 inline int32_t sum_lanes(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

// Each output is a dot product of its taps with its weights, 16 taps per pair of
// multiply-adds on the split weights. The table pads every weight row with zeros to a
// multiple of 16, so whole groups may be read as long as they stay inside the input; the few
// outputs at the right edge whose last group would not are summed one tap at a time.
KELO_AVX2 void plane_row_avx2(const uint8_t* in, int in_size, const int* start, const int* count,
                              const int32_t* weights, const int16_t* split, int ksize, int out_size, uint8_t* out) {
  for (int i = 0; i < out_size; ++i) {
    const uint8_t* p = in + start[i];
    const int n = count[i], n16 = (n + 15) & ~15;
    if (start[i] + n16 > in_size) {
      out[i] = clip8(plane_sum_portable(p, weights + size_t(i) * size_t(ksize), n));
      continue;
    }
    const int16_t* hi = split + size_t(i) * size_t(ksize) * 2;
    const int16_t* lo = hi + ksize;
    __m256i ah = _mm256_setzero_si256(), al = _mm256_setzero_si256();
    for (int t = 0; t < n16; t += 16) {
      const __m256i px = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + t)));
      ah = _mm256_add_epi32(ah, _mm256_madd_epi16(px, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi + t))));
      al = _mm256_add_epi32(al, _mm256_madd_epi16(px, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo + t))));
    }
    // Wrapping 32-bit arithmetic: only the final sum is meaningful, and it fits.
    const __m256i sum = _mm256_add_epi32(_mm256_slli_epi32(ah, kSplitBits), al);
    out[i] = clip8(int32_t(uint32_t(kHalf) + uint32_t(sum_lanes(sum))));
  }
}

// Saturates 32 int32 values to 0..255 bytes in order.
KELO_AVX2 inline __m256i pack_bytes(__m256i a0, __m256i a1, __m256i a2, __m256i a3) {
  const __m256i lo = _mm256_packs_epi32(a0, a1), hi = _mm256_packs_epi32(a2, a3);
  // The packs work per 128-bit lane; put the 4-byte groups back in order.
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Shift by the precision and saturate: the same as clip8 for every int32.
KELO_AVX2 inline __m256i pack_clipped(__m256i a0, __m256i a1, __m256i a2, __m256i a3) {
  return pack_bytes(_mm256_srai_epi32(a0, kPrecisionBits), _mm256_srai_epi32(a1, kPrecisionBits),
                    _mm256_srai_epi32(a2, kPrecisionBits), _mm256_srai_epi32(a3, kPrecisionBits));
}

// 32 columns at a time with their sums in registers across all taps.
KELO_AVX2 void rows_avx2(const uint8_t* const* rows, const int32_t* w, int n, size_t width, uint8_t* out) {
  const __m256i half = _mm256_set1_epi32(kHalf);
  size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i a0 = half, a1 = half, a2 = half, a3 = half;
    for (int t = 0; t < n; ++t) {
      const __m256i wt = _mm256_set1_epi32(w[t]);
      const uint8_t* p = rows[t] + x;
      a0 = _mm256_add_epi32(a0, _mm256_mullo_epi32(widen8(p), wt));
      a1 = _mm256_add_epi32(a1, _mm256_mullo_epi32(widen8(p + 8), wt));
      a2 = _mm256_add_epi32(a2, _mm256_mullo_epi32(widen8(p + 16), wt));
      a3 = _mm256_add_epi32(a3, _mm256_mullo_epi32(widen8(p + 24), wt));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), pack_clipped(a0, a1, a2, a3));
  }
  for (; x < width; ++x) {
    int32_t acc = kHalf;
    for (int t = 0; t < n; ++t) acc += int32_t(rows[t][x]) * w[t];
    out[x] = clip8(acc);
  }
}

// 16 pixels (48 bytes) per step: each plane gathers its bytes from the three loads.
KELO_AVX2 void split_rgb_avx2(const uint8_t* rgb, uint8_t* r, uint8_t* g, uint8_t* b, int n) {
  // For output byte k of plane c the source byte is 3k + c: in load 0, 1 or 2.
  alignas(16) static const struct Masks {
    int8_t m[3][3][16];
    Masks() {
      for (int c = 0; c < 3; ++c)
        for (int part = 0; part < 3; ++part)
          for (int k = 0; k < 16; ++k) {
            const int src = 3 * k + c;
            m[c][part][k] = src / 16 == part ? int8_t(src % 16) : int8_t(-128);
          }
    }
  } masks;
  uint8_t* planes[3] = {r, g, b};
  int x = 0;
  for (; x + 16 <= n; x += 16) {
    const uint8_t* p = rgb + size_t(x) * 3;
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    for (int c = 0; c < 3; ++c) {
      const __m128i* m = reinterpret_cast<const __m128i*>(masks.m[c]);
      const __m128i plane = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(v0, _mm_load_si128(m)),
                                                      _mm_shuffle_epi8(v1, _mm_load_si128(m + 1))),
                                         _mm_shuffle_epi8(v2, _mm_load_si128(m + 2)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(planes[c] + x), plane);
    }
  }
  split_rgb_portable(rgb + size_t(x) * 3, r + x, g + x, b + x, n - x);
}

KELO_AVX2 void grey_avx2(const uint8_t* r, const uint8_t* g, const uint8_t* b, uint8_t* out, int n) {
  const __m256i kr = _mm256_set1_epi32(19595), kg = _mm256_set1_epi32(38470), kb = _mm256_set1_epi32(7471);
  const __m256i round = _mm256_set1_epi32(0x8000);
  auto luma8 = [&](int x) KELO_AVX2 {
    __m256i v = _mm256_add_epi32(_mm256_mullo_epi32(widen8(r + x), kr), _mm256_mullo_epi32(widen8(g + x), kg));
    v = _mm256_add_epi32(v, _mm256_add_epi32(_mm256_mullo_epi32(widen8(b + x), kb), round));
    return _mm256_srli_epi32(v, 16);
  };
  int x = 0;
  for (; x + 32 <= n; x += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                        pack_bytes(luma8(x), luma8(x + 8), luma8(x + 16), luma8(x + 24)));
  grey_portable(r + x, g + x, b + x, out + x, n - x);
}

#endif  // KELO_HAVE_AVX2_KERNELS

}  // namespace kernels_detail

std::vector<int16_t> split_weights(const int32_t* weights, int ksize, int out_size) {
  std::vector<int16_t> split(size_t(out_size) * size_t(ksize) * 2);
  for (size_t i = 0; i < size_t(out_size); ++i)
    for (size_t t = 0; t < size_t(ksize); ++t) {
      const int32_t w = weights[i * size_t(ksize) + t];
      const int32_t hi = w >> kSplitBits;  // rounds down, so the low half is never negative
      split[i * size_t(ksize) * 2 + t] = int16_t(hi);
      split[i * size_t(ksize) * 2 + size_t(ksize) + t] = int16_t(w - hi * (1 << kSplitBits));
    }
  return split;
}

const KernelSet& portable_kernels() {
  static const KernelSet set{"portable", kernels_detail::plane_row_portable, kernels_detail::rows_portable,
                             kernels_detail::split_rgb_portable, kernels_detail::grey_portable};
  return set;
}

const KernelSet* avx2_kernels() {
#ifdef KELO_HAVE_AVX2_KERNELS
  static const KernelSet set{"avx2", kernels_detail::plane_row_avx2, kernels_detail::rows_avx2,
                             kernels_detail::split_rgb_avx2, kernels_detail::grey_avx2};
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported ? &set : nullptr;
#else
  return nullptr;
#endif
}

const KernelSet& kernels() {
  static const KernelSet& chosen = avx2_kernels() ? *avx2_kernels() : portable_kernels();
  return chosen;
}

}  // namespace kelo::analysis::resample_kernels

// The inner loops of resampling, in a portable form and in AVX2 form chosen at run time.
// Both compute exactly the same integers; tests hold them against each other.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelo::analysis::resample_kernels {

// Weights as two 16-bit halves, w = hi · 2^11 + lo with 0 <= lo < 2^11, laid out per output
// as hi[0 .. ksize) then lo[0 .. ksize). A sum of 8-bit samples times 16-bit weights is what
// one multiply-add instruction does, and (Σ p·hi) · 2^11 + Σ p·lo computed modulo 2^32
// equals Σ p·w exactly, because the true sum fits in 32 bits.
inline constexpr int kSplitBits = 11;
std::vector<int16_t> split_weights(const int32_t* weights, int ksize, int out_size);

struct KernelSet {
  const char* name;
  // out[i] = clip8((1 << 21) + Σ_t in[start[i] + t] · weights[i·ksize + t]) for t < count[i];
  // `split` holds the same weights split; `ksize` is a multiple of 16. Reads in[0 .. in_size)
  // only.
  void (*plane_row)(const uint8_t* in, int in_size, const int* start, const int* count,
                    const int32_t* weights, const int16_t* split, int ksize, int out_size, uint8_t* out);
  // out[x] = clip8((1 << 21) + Σ_t rows[t][x] · w[t]) for x < width.
  void (*rows)(const uint8_t* const* rows, const int32_t* w, int n, size_t width, uint8_t* out);
  void (*split_rgb)(const uint8_t* rgb, uint8_t* r, uint8_t* g, uint8_t* b, int n);
  void (*grey)(const uint8_t* r, const uint8_t* g, const uint8_t* b, uint8_t* out, int n);
};

const KernelSet& portable_kernels();
// Null when the processor (or the compiler) has no AVX2.
const KernelSet* avx2_kernels();
// The fastest set this processor runs.
const KernelSet& kernels();

}  // namespace kelo::analysis::resample_kernels

// The inner loops of resampling, in a portable form and in AVX2 form chosen at run time.
// Both compute exactly the same integers; tests hold them against each other.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kelo::analysis::resample_kernels {

struct KernelSet {
  const char* name;
  // out[i] = clip8((1 << 21) + Σ_t in[start[i] + t] · weights[i·ksize + t]) for t < count[i];
  // reads in[0 .. in_size) only.
  void (*plane_row)(const uint8_t* in, int in_size, const int* start, const int* count,
                    const int32_t* weights, int ksize, int out_size, uint8_t* out);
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

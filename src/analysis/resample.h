// Antialiased Lanczos-3 resampling and greyscale conversion of 8-bit pictures. The
// arithmetic is pinned to the reference's fixed-point resampler bit for bit, because
// fingerprints made from it are stored and compared across builds and installations.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/image.h"

namespace kelo::analysis {

// Resizes `src` (any channel count) to `width` × `height`, horizontal pass first into an
// 8-bit intermediate, then vertical; a dimension that does not change is not resampled.
Image resize_lanczos(const Image& src, int width, int height);

// BT.601 luma in 16-bit fixed point: (19595 R + 38470 G + 7471 B + 0x8000) >> 16.
// Takes RGB (or grey, returned as a copy).
Image to_greyscale(const Image& src);
void greyscale_row(const uint8_t* rgb, uint8_t* grey, int width);

// The filter of one resampling direction: for output pixel i, `count[i]` input samples from
// `start[i]` weighted by `weights[i * ksize ...]` (22 fractional bits).
struct LanczosTable {
  int in_size = 0, out_size = 0, ksize = 0;
  std::vector<int> start, count;
  std::vector<int32_t> weights;
};

// Tables are cached per thread by (in_size, out_size): photos from one camera share sizes.
std::shared_ptr<const LanczosTable> lanczos_table(int in_size, int out_size);

// One row of one plane: out[i] = clip((1 << 21) + Σ in[start + t] · w[t]) >> 22.
void resample_plane_row(const uint8_t* in, const LanczosTable& table, uint8_t* out);

// Vertical pass over a picture whose rows are `row_bytes` wide (all channels alike):
// output row i combines input rows start[i] .. start[i] + count[i] - 1, where `in` holds
// the input from row `first_row` on.
void resample_columns(const uint8_t* in, size_t row_bytes, const LanczosTable& table, uint8_t* out,
                      int first_row = 0);

}  // namespace kelo::analysis

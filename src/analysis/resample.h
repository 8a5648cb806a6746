// Antialiased Lanczos-3 resampling and greyscale conversion of 8-bit pictures. The
// arithmetic is pinned to the reference's fixed-point resampler bit for bit, because
// fingerprints made from it are stored and compared across builds and installations.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "analysis/image.h"

namespace kelo::analysis {

// Resizes `src` (any channel count) to `width` × `height`, horizontal pass first into an
// 8-bit intermediate, then vertical; a dimension that does not change is not resampled.
Image resize_lanczos(const Image& src, int width, int height);

// One picture wanted from a source: its size, and whether it is the greyscale picture
// (BT.601 luma of an RGB source, resized) rather than all channels resized.
struct ResizeTarget {
  int width = 0, height = 0;
  bool grey = false;
};

// Several resizes of one picture in a single pass over its rows: every source row is split
// into planes (and converted to grey) once and feeds every target's horizontal pass while
// it is in cache. Each result equals what resize_lanczos (of to_greyscale for grey
// targets) gives. Grey targets need a grey or RGB source.
std::vector<Image> resize_lanczos_many(const Image& src, const std::vector<ResizeTarget>& targets);

// BT.601 luma in 16-bit fixed point: (19595 R + 38470 G + 7471 B + 0x8000) >> 16.
// Takes RGB (or grey, returned as a copy).
Image to_greyscale(const Image& src);

// The filter of one resampling direction: for output pixel i, `count[i]` input samples from
// `start[i]` weighted by `weights[i * ksize ...]` (22 fractional bits). `ksize` is a multiple
// of 16 and the weights past `count[i]` are zero, so vector code may read whole groups of 16.
// `split` holds the same weights as two 16-bit halves for multiply-add instructions (see
// resample_kernels.h).
struct LanczosTable {
  int in_size = 0, out_size = 0, ksize = 0;
  std::vector<int> start, count;
  std::vector<int32_t> weights;
  std::vector<int16_t> split;
};

// Tables are cached per thread by (in_size, out_size): photos from one camera share sizes.
std::shared_ptr<const LanczosTable> lanczos_table(int in_size, int out_size);

// One row of one plane: out[i] = clip((1 << 21) + Σ in[start + t] · w[t]) >> 22.
void resample_plane_row(const uint8_t* in, const LanczosTable& table, uint8_t* out);

// One output row of a vertical pass: combines `rows[0 .. n)` (each `width` bytes) with the
// weights `w`, the same clipped fixed-point sum per byte column.
void resample_rows(const uint8_t* const* rows, const int32_t* w, int n, size_t width, uint8_t* out);

// Splits `n` interleaved RGB pixels into three planes.
void split_rgb_row(const uint8_t* rgb, uint8_t* r, uint8_t* g, uint8_t* b, int n);

// BT.601 luma of `n` pixels given as three planes.
void greyscale_planes(const uint8_t* r, const uint8_t* g, const uint8_t* b, uint8_t* grey, int n);

}  // namespace kelo::analysis

// The pixel buffer every image operation works on: interleaved 8-bit samples owned by us,
// so that decoders and encoders (libvips, our Photoshop reader) stay at the boundary.
#pragma once
#include <cstdint>
#include <vector>

namespace kelo::analysis {

struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;  // 1 = L, 2 = L + alpha, 3 = RGB, 4 = RGBA
  std::vector<uint8_t> pixels;  // row-major, width * height * channels bytes
  // EXIF orientation (1-8) of the stored pixels as the decoder found it; normalize_image
  // turns the picture upright and resets it to 1. Other values mean "as stored".
  int orientation = 1;

  Image() = default;
  Image(int w, int h, int c) : width(w), height(h), channels(c), pixels(size_t(w) * size_t(h) * size_t(c)) {}
  bool empty() const { return width <= 0 || height <= 0; }
  size_t stride() const { return size_t(width) * size_t(channels); }
  uint8_t* row(int y) { return pixels.data() + size_t(y) * stride(); }
  const uint8_t* row(int y) const { return pixels.data() + size_t(y) * stride(); }
};

}  // namespace kelo::analysis

// The pixel buffer every image operation works on: interleaved 8-bit samples owned by us,
// so that decoders and encoders (libvips, our Photoshop reader) stay at the boundary.
#pragma once
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace kelo::analysis {

// An allocator that leaves new bytes uninitialised: every decoder and resampler writes all
// of its output, and zero-filling a picture of tens of megabytes first costs as much again
// as the work. Explicit values (vector(n, v), assign, insert) are still written.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using PixelBuffer = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;  // 1 = L, 2 = L + alpha, 3 = RGB, 4 = RGBA
  PixelBuffer pixels;  // row-major, width * height * channels bytes
  // EXIF orientation (1-8) of the stored pixels as the decoder found it; normalize_image
  // turns the picture upright and resets it to 1. Other values mean "as stored".
  int orientation = 1;

  Image() = default;
  // The pixels start zeroed; `uninitialized` leaves them unset for code that writes them all.
  Image(int w, int h, int c) : width(w), height(h), channels(c), pixels(size_t(w) * size_t(h) * size_t(c), 0) {}
  static Image uninitialized(int w, int h, int c) {
    Image image;
    image.width = w, image.height = h, image.channels = c;
    image.pixels.resize(size_t(w) * size_t(h) * size_t(c));
    return image;
  }
  bool empty() const { return width <= 0 || height <= 0; }
  size_t stride() const { return size_t(width) * size_t(channels); }
  uint8_t* row(int y) { return pixels.data() + size_t(y) * stride(); }
  const uint8_t* row(int y) const { return pixels.data() + size_t(y) * stride(); }
};

}  // namespace kelo::analysis

#include "analysis/normalize.h"

#include <algorithm>

namespace kelo::analysis {

namespace normalize_detail {

// Compositing a pixel of alpha `a` over opaque white in the reference's fixed point (7
// fractional bits, division by 255 by shifts). Fully transparent pixels become white.
inline uint8_t over_white(uint32_t c, uint32_t a) {
  if (a == 0) return 255;
  uint32_t v = c * a * 128 + 255 * (255 - a) * 128 + (0x80 << 7);
  return static_cast<uint8_t>((((v >> 8) + v) >> 8) >> 7);
}

Image flatten_to_rgb(const Image& in) {
  Image out = Image::uninitialized(in.width, in.height, 3);
  const size_t n = size_t(in.width) * size_t(in.height);
  const uint8_t* s = in.pixels.data();
  uint8_t* d = out.pixels.data();
  switch (in.channels) {
    case 1:
      for (size_t i = 0; i < n; ++i) d[3 * i] = d[3 * i + 1] = d[3 * i + 2] = s[i];
      break;
    case 2:
      for (size_t i = 0; i < n; ++i) d[3 * i] = d[3 * i + 1] = d[3 * i + 2] = over_white(s[2 * i], s[2 * i + 1]);
      break;
    case 4:
      for (size_t i = 0; i < n; ++i) {
        uint32_t a = s[4 * i + 3];
        d[3 * i] = over_white(s[4 * i], a);
        d[3 * i + 1] = over_white(s[4 * i + 1], a);
        d[3 * i + 2] = over_white(s[4 * i + 2], a);
      }
      break;
    default:
      std::copy(in.pixels.begin(), in.pixels.end(), out.pixels.begin());
  }
  return out;
}

}  // namespace normalize_detail

Image apply_orientation(const Image& in, int orientation) {
  if (orientation < 2 || orientation > 8) return in;
  const bool swap = orientation >= 5;
  const int ow = swap ? in.height : in.width, oh = swap ? in.width : in.height;
  Image out = Image::uninitialized(ow, oh, in.channels);
  out.orientation = 1;
  // Source of output pixel (x, y) is (sx0 + x*dxx + y*dxy, sy0 + x*dyx + y*dyy).
  const int W = in.width - 1, H = in.height - 1;
  int sx0 = 0, sy0 = 0, dxx = 0, dxy = 0, dyx = 0, dyy = 0;
  switch (orientation) {
    case 2: sx0 = W; dxx = -1; dyy = 1; break;              // mirror left-right
    case 3: sx0 = W; sy0 = H; dxx = -1; dyy = -1; break;    // turn 180
    case 4: sy0 = H; dxx = 1; dyy = -1; break;              // mirror top-bottom
    case 5: dyx = 1; dxy = 1; break;                        // transpose
    case 6: sy0 = H; dyx = -1; dxy = 1; break;              // turn 90 clockwise
    case 7: sx0 = W; sy0 = H; dyx = -1; dxy = -1; break;    // transverse
    case 8: sx0 = W; dyx = 1; dxy = -1; break;              // turn 90 counter-clockwise
  }
  const int c = in.channels;
  const size_t in_stride = in.stride();
  // Blocks keep both the rows read and the rows written in cache for the turning cases.
  constexpr int B = 64;
  for (int by = 0; by < oh; by += B) {
    for (int bx = 0; bx < ow; bx += B) {
      const int ey = std::min(oh, by + B), ex = std::min(ow, bx + B);
      for (int y = by; y < ey; ++y) {
        uint8_t* d = out.row(y) + size_t(bx) * size_t(c);
        int sx = sx0 + bx * dxx + y * dxy, sy = sy0 + bx * dyx + y * dyy;
        for (int x = bx; x < ex; ++x, sx += dxx, sy += dyx, d += c) {
          const uint8_t* s = in.pixels.data() + size_t(sy) * in_stride + size_t(sx) * size_t(c);
          for (int k = 0; k < c; ++k) d[k] = s[k];
        }
      }
    }
  }
  return out;
}

Image normalize_image(Image image) {
  if (image.orientation >= 2 && image.orientation <= 8) image = apply_orientation(image, image.orientation);
  image.orientation = 1;
  if (image.channels == 3) return image;
  Image out = normalize_detail::flatten_to_rgb(image);
  out.orientation = 1;
  return out;
}

}  // namespace kelo::analysis

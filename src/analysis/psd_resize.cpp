#include "analysis/psd_resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace kelo::analysis {

namespace psd_resize_detail {

constexpr int kPrecisionBits = 32 - 8 - 2;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= M_PI;
  return std::sin(x) / x;
}

double lanczos3(double x) { return (-3.0 <= x && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0; }

inline uint8_t clip_fixed(int32_t v) {
  if (v >= (1 << kPrecisionBits << 8)) return 255;
  if (v <= 0) return 0;
  return uint8_t(v >> kPrecisionBits);
}

}  // namespace psd_resize_detail

LanczosRowReducer::Coefficients LanczosRowReducer::compute(int in_size, int out_size) {
  using namespace psd_resize_detail;
  Coefficients c;
  const double scale = double(in_size) / out_size;
  const double filterscale = std::max(scale, 1.0);
  const double support = 3.0 * filterscale;
  c.ksize = int(std::ceil(support)) * 2 + 1;
  c.bounds.resize(size_t(out_size) * 2);
  c.k.assign(size_t(out_size) * size_t(c.ksize), 0);
  std::vector<double> w(size_t(c.ksize));
  for (int xx = 0; xx < out_size; ++xx) {
    const double center = (xx + 0.5) * scale;
    const double ss = 1.0 / filterscale;
    int xmin = std::max(0, int(center - support + 0.5));
    int xmax = std::min(in_size, int(center + support + 0.5)) - xmin;
    double ww = 0.0;
    for (int x = 0; x < xmax; ++x) {
      w[size_t(x)] = lanczos3((x + xmin - center + 0.5) * ss);
      ww += w[size_t(x)];
    }
    int32_t* k = &c.k[size_t(xx) * size_t(c.ksize)];
    for (int x = 0; x < xmax; ++x) {
      double v = ww != 0.0 ? w[size_t(x)] / ww : w[size_t(x)];
      k[x] = int32_t(v < 0 ? -0.5 + v * (1 << kPrecisionBits) : 0.5 + v * (1 << kPrecisionBits));
    }
    c.bounds[size_t(xx) * 2] = xmin;
    c.bounds[size_t(xx) * 2 + 1] = xmax;
  }
  return c;
}

LanczosRowReducer::LanczosRowReducer(int in_width, int in_height, int out_width, int out_height, int channels)
    : in_w_(in_width), in_h_(in_height), out_w_(out_width), out_h_(out_height), ch_(channels),
      vertical_(out_height != in_height), out_(out_width, out_height, channels) {
  if (in_width <= 0 || in_height <= 0 || out_width <= 0 || out_height <= 0 || channels <= 0)
    throw std::invalid_argument("bad reduction size");
  horiz_ = compute(in_w_, out_w_);
  if (vertical_) {
    vert_ = compute(in_h_, out_h_);
    ring_rows_ = vert_.ksize;
  } else {
    ring_rows_ = 1;
  }
  ring_.resize(size_t(ring_rows_) * size_t(out_w_) * size_t(ch_));
  acc_.resize(size_t(out_w_) * size_t(ch_));
}

void LanczosRowReducer::push_row(const uint8_t* row) {
  using namespace psd_resize_detail;
  const int y = next_in_++;
  if (y >= in_h_) return;
  // Rows outside every vertical window are never needed.
  const bool needed = !vertical_ || (y >= vert_.bounds[0] && y < vert_.bounds[size_t(out_h_ - 1) * 2] +
                                                                      vert_.bounds[size_t(out_h_ - 1) * 2 + 1]);
  if (needed) {
    uint8_t* dst = &ring_[size_t(y % ring_rows_) * size_t(out_w_) * size_t(ch_)];
    for (int xx = 0; xx < out_w_; ++xx) {
      const int xmin = horiz_.bounds[size_t(xx) * 2], xmax = horiz_.bounds[size_t(xx) * 2 + 1];
      const int32_t* k = &horiz_.k[size_t(xx) * size_t(horiz_.ksize)];
      const uint8_t* src = row + size_t(xmin) * size_t(ch_);
      for (int c = 0; c < ch_; ++c) {
        int32_t ss = 1 << (kPrecisionBits - 1);
        for (int x = 0; x < xmax; ++x) ss += int32_t(src[size_t(x) * size_t(ch_) + size_t(c)]) * k[x];
        dst[size_t(xx) * size_t(ch_) + size_t(c)] = clip_fixed(ss);
      }
    }
  }
  emit_ready_rows();
}

void LanczosRowReducer::emit_ready_rows() {
  using namespace psd_resize_detail;
  const size_t stride = size_t(out_w_) * size_t(ch_);
  if (!vertical_) {
    if (next_out_ < out_h_) std::memcpy(out_.row(next_out_++), ring_.data(), stride);
    return;
  }
  while (next_out_ < out_h_) {
    const int ymin = vert_.bounds[size_t(next_out_) * 2], ymax = vert_.bounds[size_t(next_out_) * 2 + 1];
    if (ymin + ymax > next_in_) return;  // window not complete yet
    const int32_t* k = &vert_.k[size_t(next_out_) * size_t(vert_.ksize)];
    std::fill(acc_.begin(), acc_.end(), 1 << (kPrecisionBits - 1));
    for (int i = 0; i < ymax; ++i) {
      const uint8_t* src = &ring_[size_t((ymin + i) % ring_rows_) * stride];
      const int32_t w = k[i];
      for (size_t x = 0; x < stride; ++x) acc_[x] += int32_t(src[x]) * w;
    }
    uint8_t* dst = out_.row(next_out_);
    for (size_t x = 0; x < stride; ++x) dst[x] = clip_fixed(acc_[x]);
    ++next_out_;
  }
}

Image LanczosRowReducer::take() {
  if (next_out_ < out_h_) throw std::logic_error("reduction is missing input rows");
  return std::move(out_);
}

}  // namespace kelo::analysis

#include "analysis/resample.h"

#include <algorithm>
#include <cmath>
#include <list>
#include <utility>

namespace kelo::analysis {

namespace resample_detail {

constexpr int kPrecisionBits = 22;  // 32 - 8 - 2: room for the sum of 8-bit products
constexpr double kSupport = 3.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= M_PI;
  return std::sin(x) / x;
}

double lanczos3(double x) {
  if (-3.0 <= x && x < 3.0) return sinc(x) * sinc(x / 3.0);
  return 0.0;
}

inline uint8_t clip8(int32_t v) {
  if (v >= (1 << kPrecisionBits << 8)) return 255;
  if (v <= 0) return 0;
  return static_cast<uint8_t>(v >> kPrecisionBits);
}

std::shared_ptr<LanczosTable> build_table(int in_size, int out_size) {
  auto table = std::make_shared<LanczosTable>();
  table->in_size = in_size;
  table->out_size = out_size;
  // The reference computes the span in single precision before widening it.
  const double scale = double(float(in_size)) / out_size;
  const double filterscale = std::max(scale, 1.0);
  const double support = kSupport * filterscale;
  const int ksize = int(std::ceil(support)) * 2 + 1;
  table->ksize = ksize;
  table->start.resize(size_t(out_size));
  table->count.resize(size_t(out_size));
  table->weights.assign(size_t(out_size) * size_t(ksize), 0);
  std::vector<double> k(static_cast<size_t>(ksize));
  const double ss = 1.0 / filterscale;
  for (int xx = 0; xx < out_size; ++xx) {
    const double center = (xx + 0.5) * scale;
    int xmin = int(center - support + 0.5);
    if (xmin < 0) xmin = 0;
    int xmax = int(center + support + 0.5);
    if (xmax > in_size) xmax = in_size;
    xmax -= xmin;
    double ww = 0.0;
    for (int x = 0; x < xmax; ++x) {
      double w = lanczos3((x + xmin - center + 0.5) * ss);
      k[size_t(x)] = w;
      ww += w;
    }
    int32_t* out = &table->weights[size_t(xx) * size_t(ksize)];
    for (int x = 0; x < xmax; ++x) {
      double w = ww != 0.0 ? k[size_t(x)] / ww : k[size_t(x)];
      // Fixed point rounded half away from zero.
      out[x] = w < 0 ? int32_t(-0.5 + w * (1 << kPrecisionBits)) : int32_t(0.5 + w * (1 << kPrecisionBits));
    }
    table->start[size_t(xx)] = xmin;
    table->count[size_t(xx)] = std::max(xmax, 0);
  }
  return table;
}

}  // namespace resample_detail

std::shared_ptr<const LanczosTable> lanczos_table(int in_size, int out_size) {
  // A few recent tables per thread: building one costs thousands of sin() calls, and the
  // same sizes come back file after file.
  struct Entry {
    int in_size, out_size;
    std::shared_ptr<const LanczosTable> table;
  };
  thread_local std::list<Entry> recent;
  for (auto it = recent.begin(); it != recent.end(); ++it) {
    if (it->in_size == in_size && it->out_size == out_size) {
      recent.splice(recent.begin(), recent, it);
      return it->table;
    }
  }
  auto table = resample_detail::build_table(in_size, out_size);
  recent.push_front({in_size, out_size, table});
  if (recent.size() > 24) recent.pop_back();
  return table;
}

void resample_plane_row(const uint8_t* in, const LanczosTable& table, uint8_t* out) {
  const int ksize = table.ksize;
  for (int i = 0; i < table.out_size; ++i) {
    const uint8_t* p = in + table.start[size_t(i)];
    const int32_t* w = &table.weights[size_t(i) * size_t(ksize)];
    const int n = table.count[size_t(i)];
    int32_t acc = 1 << (resample_detail::kPrecisionBits - 1);
    for (int t = 0; t < n; ++t) acc += int32_t(p[t]) * w[t];
    out[i] = resample_detail::clip8(acc);
  }
}

void resample_columns(const uint8_t* in, size_t row_bytes, const LanczosTable& table, uint8_t* out,
                      int first_row) {
  std::vector<int32_t> acc(row_bytes);
  for (int i = 0; i < table.out_size; ++i) {
    std::fill(acc.begin(), acc.end(), 1 << (resample_detail::kPrecisionBits - 1));
    const int32_t* w = &table.weights[size_t(i) * size_t(table.ksize)];
    const int first = table.start[size_t(i)], n = table.count[size_t(i)];
    for (int t = 0; t < n; ++t) {
      const uint8_t* row = in + size_t(first + t - first_row) * row_bytes;
      const int32_t wt = w[t];
      int32_t* a = acc.data();
      for (size_t x = 0; x < row_bytes; ++x) a[x] += int32_t(row[x]) * wt;
    }
    uint8_t* o = out + size_t(i) * row_bytes;
    for (size_t x = 0; x < row_bytes; ++x) o[x] = resample_detail::clip8(acc[x]);
  }
}

void greyscale_row(const uint8_t* rgb, uint8_t* grey, int width) {
  for (int x = 0; x < width; ++x, rgb += 3)
    grey[x] = static_cast<uint8_t>((rgb[0] * 19595 + rgb[1] * 38470 + rgb[2] * 7471 + 0x8000) >> 16);
}

Image to_greyscale(const Image& src) {
  if (src.channels == 1) return src;
  Image out(src.width, src.height, 1);
  for (int y = 0; y < src.height; ++y) greyscale_row(src.row(y), out.row(y), src.width);
  return out;
}

Image resize_lanczos(const Image& src, int width, int height) {
  if (width <= 0 || height <= 0 || src.empty()) return Image(std::max(width, 0), std::max(height, 0), src.channels);
  const int c = src.channels;
  if (width != src.width) {
    auto table = lanczos_table(src.width, width);
    // Only the rows the vertical pass reads are resampled.
    int y0 = 0, y1 = src.height;
    std::shared_ptr<const LanczosTable> vtable;
    if (height != src.height) {
      vtable = lanczos_table(src.height, height);
      y0 = vtable->start.front();
      y1 = vtable->start.back() + vtable->count.back();
    }
    Image horizontal(width, y1 - y0, c);
    std::vector<uint8_t> plane(static_cast<size_t>(src.width)), plane_out(static_cast<size_t>(width));
    for (int y = y0; y < y1; ++y) {
      const uint8_t* in = src.row(y);
      uint8_t* out = horizontal.row(y - y0);
      if (c == 1) {
        resample_plane_row(in, *table, out);
        continue;
      }
      for (int ch = 0; ch < c; ++ch) {
        for (int x = 0; x < src.width; ++x) plane[size_t(x)] = in[size_t(x) * size_t(c) + size_t(ch)];
        resample_plane_row(plane.data(), *table, plane_out.data());
        for (int x = 0; x < width; ++x) out[size_t(x) * size_t(c) + size_t(ch)] = plane_out[size_t(x)];
      }
    }
    if (height == src.height) return horizontal;
    Image result(width, height, c);
    resample_columns(horizontal.pixels.data(), horizontal.stride(), *vtable, result.pixels.data(), y0);
    return result;
  }
  if (height == src.height) return src;
  Image result(width, height, c);
  resample_columns(src.pixels.data(), src.stride(), *lanczos_table(src.height, height), result.pixels.data());
  return result;
}

}  // namespace kelo::analysis

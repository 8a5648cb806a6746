/*
 * Builds Lanczos-3 filter tables in 22-bit fixed point, keeps recent ones per thread, and drives
 * separable resizes through the kernel set chosen at run time. resize_lanczos_many first plans
 * each target: a horizontal and/or vertical table, and the band of source rows its vertical pass
 * reads. It then walks the union of those bands once. Each row is split into planes, turned into
 * grey when some grey target has an RGB source, and resampled horizontally into every covering
 * plan's intermediate. finish_plan then runs the vertical pass plane by plane and interleaves the
 * planes; resize_lanczos and to_greyscale are single-target calls of this path.
 */
#include "analysis/resample.h"

#include <algorithm>
#include <cmath>
#include <list>
#include <stdexcept>
#include <utility>

#include "analysis/resample_kernels.h"

namespace kelo::analysis {

namespace resample_detail {

// resample_kernels.cpp defines the same constant; both must agree, or the kernels shift the sums
// by the wrong amount.
constexpr int kPrecisionBits = 22;  // 32 - 8 - 2: room for the sum of 8-bit products
// Kernel radius in input pixels at unit scale; build_table widens it by the downscale factor.
constexpr double kSupport = 3.0;

// Normalised sinc, sin(πx)/(πx), with its removable singularity at 0 set to 1.
double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= M_PI;
  return std::sin(x) / x;
}

// Zero outside the half-open window [-3, 3).
double lanczos3(double x) {
  if (-3.0 <= x && x < 3.0) return sinc(x) * sinc(x / 3.0);
  return 0.0;
}

// When shrinking, scale > 1 stretches the kernel so each output averages about 6·scale inputs;
// when enlarging, filterscale stays 1. Example: in 1000, out 250 gives scale 4, support 12, 12·2+1
// = 25 taps, padded to ksize 32.
std::shared_ptr<LanczosTable> build_table(int in_size, int out_size) {
  auto table = std::make_shared<LanczosTable>();
  table->in_size = in_size;
  table->out_size = out_size;
  // The reference computes the span in single precision before widening it.
  const double scale = double(float(in_size)) / out_size;
  const double filterscale = std::max(scale, 1.0);
  const double support = kSupport * filterscale;
  // Padded to whole groups of 16 for the vector kernels; the extra weights stay zero.
  const int ksize = (int(std::ceil(support)) * 2 + 1 + 15) & ~15;
  table->ksize = ksize;
  table->start.resize(size_t(out_size));
  table->count.resize(size_t(out_size));
  table->weights.assign(size_t(out_size) * size_t(ksize), 0);
  std::vector<double> k(static_cast<size_t>(ksize));  // the in-range weights before normalising
  const double ss = 1.0 / filterscale;
  for (int xx = 0; xx < out_size; ++xx) {
    // Centre of output pixel xx in input coordinates, with pixel centres at half-integers; with
    // scale 4, xx = 0 gives 2.0.
    const double center = (xx + 0.5) * scale;
    // Bounds are rounded by adding 0.5 and truncating, then clamped to the input. Edge windows are
    // cut short rather than mirrored, and dividing by ww below makes their weights sum to one
    // again. Example: centre 2.0, support 12 gives xmin −9 → 0 and xmax 14.
    int xmin = int(center - support + 0.5);
    if (xmin < 0) xmin = 0;
    int xmax = int(center + support + 0.5);
    if (xmax > in_size) xmax = in_size;
    // From here xmax is the tap count, not an end index.
    xmax -= xmin;
    double ww = 0.0;
    for (int x = 0; x < xmax; ++x) {
      // Tap x is input pixel xmin + x, measured at its centre and scaled back to kernel units by
      // ss; with xmin 0, centre 2.0 and ss 0.25, tap 0 gets lanczos3(−0.375).
      double w = lanczos3((x + xmin - center + 0.5) * ss);
      k[size_t(x)] = w;
      ww += w;
    }
    int32_t* out = &table->weights[size_t(xx) * size_t(ksize)];
    for (int x = 0; x < xmax; ++x) {
      // Normalised so the taps sum to one, about 2^22 in fixed point; a zero sum leaves the raw
      // weights.
      double w = ww != 0.0 ? k[size_t(x)] / ww : k[size_t(x)];
      // Fixed point rounded half away from zero.
      out[x] = w < 0 ? int32_t(-0.5 + w * (1 << kPrecisionBits)) : int32_t(0.5 + w * (1 << kPrecisionBits));
    }
    table->start[size_t(xx)] = xmin;
    // max keeps the count non-negative if clamping left xmin past xmax.
    table->count[size_t(xx)] = std::max(xmax, 0);
  }
  // The split copy is made only after every row's weights are final, since split_weights reads the
  // whole padded table.
  table->split = resample_kernels::split_weights(table->weights.data(), ksize, out_size);
  return table;
}

}  // namespace resample_detail

// Most recently used entry first: a hit moves to the front and a miss pushes a new one, so the
// list holds at most 24 tables. Being thread_local it needs no lock, and the shared_ptr keeps an
// evicted table alive for callers still using it.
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
      // splice keeps the iterator valid, so it->table still refers to the moved entry.
      recent.splice(recent.begin(), recent, it);
      return it->table;
    }
  }
  auto table = resample_detail::build_table(in_size, out_size);
  recent.push_front({in_size, out_size, table});
  if (recent.size() > 24) recent.pop_back();
  return table;
}

// in_size bounds how far a vector kernel may read past a window's start.
void resample_plane_row(const uint8_t* in, const LanczosTable& table, uint8_t* out) {
  resample_kernels::kernels().plane_row(in, table.in_size, table.start.data(), table.count.data(),
                                        table.weights.data(), table.split.data(), table.ksize, table.out_size, out);
}

void resample_rows(const uint8_t* const* rows, const int32_t* w, int n, size_t width, uint8_t* out) {
  resample_kernels::kernels().rows(rows, w, n, width, out);
}

void split_rgb_row(const uint8_t* rgb, uint8_t* r, uint8_t* g, uint8_t* b, int n) {
  resample_kernels::kernels().split_rgb(rgb, r, g, b, n);
}

void greyscale_planes(const uint8_t* r, const uint8_t* g, const uint8_t* b, uint8_t* grey, int n) {
  resample_kernels::kernels().grey(r, g, b, grey, n);
}

// Same-size grey target: an RGB source gets a plan with neither table, so only the luma conversion
// runs. Sources other than 1 or 3 channels throw invalid_argument.
Image to_greyscale(const Image& src) {
  if (src.channels == 1) return src;
  return resize_lanczos_many(src, {{src.width, src.height, true}}).front();
}

namespace resample_detail {

// One target of a single-pass resize: its tables, the source rows its vertical pass reads,
// and the horizontally resampled rows kept plane by plane.
struct ResizePlan {
  ResizeTarget target;
  int planes = 0;
  std::shared_ptr<const LanczosTable> horizontal, vertical;
  int y0 = 0, y1 = 0;
  PixelBuffer mid;  // planes × (y1 - y0) rows × target.width

  // y is a source row and must lie in [y0, y1); the planes are stacked blocks of (y1 − y0) rows of
  // target.width bytes.
  uint8_t* mid_row(int plane, int y) {
    return mid.data() + (size_t(plane) * size_t(y1 - y0) + size_t(y - y0)) * size_t(target.width);
  }
};

// Vertical pass of every plane, then the planes interleaved into the result.
Image finish_plan(ResizePlan& plan) {
  const int w = plan.target.width, h = plan.target.height, c = plan.planes;
  Image result = Image::uninitialized(w, h, c);
  // Reused for each plane; when the height is unchanged, mid already holds the final plane and
  // this stays empty.
  std::vector<uint8_t> plane_out(plan.vertical ? size_t(w) * size_t(h) : 0);
  // ksize slots suffice because no window's count exceeds ksize.
  std::vector<const uint8_t*> rows(plan.vertical ? size_t(plan.vertical->ksize) : 0);
  for (int ch = 0; ch < c; ++ch) {
    const uint8_t* plane = plan.mid_row(ch, plan.y0);
    if (plan.vertical) {
      const LanczosTable& v = *plan.vertical;
      for (int i = 0; i < h; ++i) {
        const int first = v.start[size_t(i)], n = v.count[size_t(i)];
        // first + t stays inside [y0, y1), because the band was taken from the first and last
        // windows and the windows move down as i grows.
        for (int t = 0; t < n; ++t) rows[size_t(t)] = plan.mid_row(ch, first + t);
        resample_rows(rows.data(), &v.weights[size_t(i) * size_t(v.ksize)], n, size_t(w), &plane_out[size_t(i) * size_t(w)]);
      }
      plane = plane_out.data();
    }
    // A single plane is already in result order and is copied whole; otherwise each plane goes to
    // every c-th byte from offset ch.
    if (c == 1) {
      std::copy(plane, plane + size_t(w) * size_t(h), result.pixels.begin());
      continue;
    }
    uint8_t* out = result.pixels.data() + ch;
    for (size_t k = 0, n = size_t(w) * size_t(h); k < n; ++k, out += c) *out = plane[k];
  }
  return result;
}

}  // namespace resample_detail

std::vector<Image> resize_lanczos_many(const Image& src, const std::vector<ResizeTarget>& targets) {
  using resample_detail::ResizePlan;
  const int c = src.channels;
  std::vector<Image> results(targets.size());
  std::vector<ResizePlan> plans;
  std::vector<size_t> plan_of;  // index into results
  int row_begin = src.height, row_end = 0;
  bool want_grey = false, want_planes = false;
  for (size_t k = 0; k < targets.size(); ++k) {
    const ResizeTarget& t = targets[k];
    const int planes = t.grey ? 1 : c;
    if (t.grey && c != 1 && c != 3) throw std::invalid_argument("greyscale needs a grey or RGB picture");
    // An empty target or an empty source yields an image of the requested size (negative sizes
    // clamped to 0) without reading the source.
    if (t.width <= 0 || t.height <= 0 || src.empty()) {
      results[k] = Image(std::max(t.width, 0), std::max(t.height, 0), planes);
      continue;
    }
    // Same size and no grey conversion: the source itself is the result.
    if (t.width == src.width && t.height == src.height && (!t.grey || c == 1)) {
      results[k] = src;
      continue;
    }
    ResizePlan plan;
    plan.target = t;
    plan.planes = planes;
    if (t.width != src.width) plan.horizontal = lanczos_table(src.width, t.width);
    plan.y1 = src.height;
    if (t.height != src.height) {
      plan.vertical = lanczos_table(src.height, t.height);
      // Only the rows some vertical window reads are resampled.
      plan.y0 = plan.vertical->start.front();
      plan.y1 = plan.vertical->start.back() + plan.vertical->count.back();
    }
    plan.mid.resize(size_t(planes) * size_t(plan.y1 - plan.y0) * size_t(t.width));
    // Union of every plan's band, so the row loop visits exactly the rows some plan reads.
    row_begin = std::min(row_begin, plan.y0);
    row_end = std::max(row_end, plan.y1);
    (t.grey && c == 3 ? want_grey : want_planes) = true;
    plans.push_back(std::move(plan));
    plan_of.push_back(k);
  }

  // Per source row: its planes (and grey) once, then every target that reads the row.
  const size_t w = size_t(src.width);
  // split holds at least three planes so split_rgb_row has room; a one-channel source uses its
  // rows directly and leaves it empty.
  std::vector<uint8_t> split(c > 1 ? size_t(std::max(c, 3)) * w : 0), grey(want_grey ? w : 0);
  std::vector<const uint8_t*> plane(static_cast<size_t>(c));
  for (int y = row_begin; y < row_end; ++y) {
    const uint8_t* row = src.row(y);
    if (c == 1) {
      plane[0] = row;
    } else if (c == 3) {
      split_rgb_row(row, &split[0], &split[w], &split[2 * w], src.width);
      for (int ch = 0; ch < 3; ++ch) plane[size_t(ch)] = &split[size_t(ch) * w];
    } else if (want_planes) {
      for (int ch = 0; ch < c; ++ch) {
        uint8_t* p = &split[size_t(ch) * w];
        for (size_t x = 0; x < w; ++x) p[x] = row[x * size_t(c) + size_t(ch)];
        plane[size_t(ch)] = p;
      }
    }
    // want_grey implies an RGB source, so plane[0..2] are the split R, G and B rows.
    if (want_grey) greyscale_planes(plane[0], plane[1], plane[2], grey.data(), src.width);
    for (ResizePlan& plan : plans) {
      if (y < plan.y0 || y >= plan.y1) continue;
      for (int ch = 0; ch < plan.planes; ++ch) {
        const uint8_t* in = plan.target.grey && c == 3 ? grey.data() : plane[size_t(ch)];
        uint8_t* out = plan.mid_row(ch, y);
        if (plan.horizontal)
          resample_plane_row(in, *plan.horizontal, out);
        else
          std::copy(in, in + w, out);
      }
    }
  }
  for (size_t p = 0; p < plans.size(); ++p) {
    results[plan_of[p]] = resample_detail::finish_plan(plans[p]);
    // Each intermediate is freed as soon as its result exists, so memory falls as the remaining
    // plans finish.
    PixelBuffer().swap(plans[p].mid);  // the intermediate is no longer needed
  }
  return results;
}

Image resize_lanczos(const Image& src, int width, int height) {
  return resize_lanczos_many(src, {{width, height, false}}).front();
}

}  // namespace kelo::analysis

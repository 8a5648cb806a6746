#include "analysis/local_features.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "analysis/resample.h"

namespace kelo::analysis {

namespace local_features_detail {

constexpr int FRAME_SIDE = 512;
// A tall page is reduced by its width to this, its height following, up to TALL_MAX_HEIGHT.
constexpr int TALL_FRAME_WIDTH = 448;
constexpr int TALL_MAX_HEIGHT = 16000;
constexpr double TALL_ASPECT = 2.0;
// Library keypoints per square of the frame's width on a tall page.
constexpr int TALL_KEYPOINTS_PER_SQUARE = 100;
constexpr int LIBRARY_MAX_KEYPOINTS = 2400;
// The strongest 500 of a query: as many details, mirrors and screens are confirmed as with
// 1000 on the quality benchmark (two seeds), with fewer chance matches and half the cost of
// every check. 1500 found fewer details and raised more false alarms.
constexpr int QUERY_KEYPOINTS = 500;
constexpr int GRID_COLUMNS = 4;
// FAST threshold below OpenCV's default of 20: dark and soft pictures (night skies,
// gradients) otherwise keep too few keypoints to be checked at all.
constexpr int FAST_THRESHOLD = 10;

std::pair<int, int> frame_size(int width, int height, int side) {
  if (width <= 0 || height <= 0) return {0, 0};
  double scale;
  if (height > TALL_ASPECT * width) {
    scale = std::min({1.0, double(TALL_FRAME_WIDTH) / width, double(TALL_MAX_HEIGHT) / height});
  } else {
    scale = std::min(1.0, double(side) / std::max(width, height));
  }
  return {std::max(1, int(std::lround(width * scale))), std::max(1, int(std::lround(height * scale)))};
}

// The grey picture of `normalized` at `size`, as the resampler makes it.
Image grey_frame(const Image& normalized, std::pair<int, int> size) {
  if (normalized.channels == 1) return resize_lanczos(normalized, size.first, size.second);
  return resize_lanczos_many(normalized, {ResizeTarget{size.first, size.second, true}}).front();
}

cv::Mat grey_mat(const Image& frame, Image& holder) {
  const Image* grey = &frame;
  if (frame.channels != 1) {
    holder = to_greyscale(frame);
    grey = &holder;
  }
  return cv::Mat(grey->height, grey->width, CV_8UC1, const_cast<uint8_t*>(grey->pixels.data()), grey->stride());
}

void detect(const cv::Mat& grey, int nfeatures, std::vector<cv::KeyPoint>& keypoints, cv::Mat& descriptors) {
  keypoints.clear();
  if (grey.cols < 32 || grey.rows < 32) return;
  auto orb = cv::ORB::create(nfeatures, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, FAST_THRESHOLD);
  orb->detectAndCompute(grey, cv::noArray(), keypoints, descriptors);
}

LocalFeatures pack(const std::vector<cv::KeyPoint>& keypoints, const cv::Mat& descriptors,
                   const std::vector<int>& chosen, int frame_width, int frame_height) {
  LocalFeatures f;
  f.frame_width = frame_width;
  f.frame_height = frame_height;
  f.x.reserve(chosen.size());
  f.y.reserve(chosen.size());
  f.descriptors.resize(chosen.size() * LOCAL_DESCRIPTOR_BYTES);
  for (size_t i = 0; i < chosen.size(); ++i) {
    const cv::KeyPoint& k = keypoints[size_t(chosen[i])];
    f.x.push_back(uint16_t(std::clamp(std::lround(k.pt.x), 0L, 65535L)));
    f.y.push_back(uint16_t(std::clamp(std::lround(k.pt.y), 0L, 65535L)));
    std::memcpy(&f.descriptors[i * LOCAL_DESCRIPTOR_BYTES], descriptors.ptr<uint8_t>(chosen[i]), LOCAL_DESCRIPTOR_BYTES);
  }
  return f;
}

void put16(std::string& out, uint32_t v) {
  out.push_back(char(v & 0xff));
  out.push_back(char((v >> 8) & 0xff));
}
uint32_t get16(const unsigned char* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }

}  // namespace local_features_detail

std::pair<int, int> library_frame_size(int width, int height) {
  return local_features_detail::frame_size(width, height, local_features_detail::FRAME_SIDE);
}

std::pair<int, int> query_frame_size(int width, int height) {
  // Small queries stay as they are: enlarging them (tried: to 400 pixels, at most twice)
  // found fewer details on the quality benchmark, not more.
  return local_features_detail::frame_size(width, height, local_features_detail::FRAME_SIDE);
}

LocalFeatures library_local_features(const Image& frame) {
  using namespace local_features_detail;
  Image holder;
  cv::Mat grey = grey_mat(frame, holder);
  const double squares = double(frame.height) / std::max(1, frame.width);
  const int budget = squares > TALL_ASPECT
                         ? std::clamp(int(std::lround(TALL_KEYPOINTS_PER_SQUARE * squares)), LIBRARY_KEYPOINTS,
                                      LIBRARY_MAX_KEYPOINTS)
                         : LIBRARY_KEYPOINTS;
  std::vector<cv::KeyPoint> keypoints;
  cv::Mat descriptors;
  detect(grey, budget * 5, keypoints, descriptors);
  // Round robin over a grid, strongest first in each cell: a few strong corners in one
  // place must not take the whole budget, or a detail elsewhere has nothing to match.
  const int cell = std::max(1, (frame.width + GRID_COLUMNS - 1) / GRID_COLUMNS);
  const int rows = std::max(1, (frame.height + cell - 1) / cell);
  std::vector<std::vector<int>> cells(size_t(GRID_COLUMNS) * size_t(rows));
  for (int i = 0; i < int(keypoints.size()); ++i) {
    const int cx = std::clamp(int(keypoints[size_t(i)].pt.x) / cell, 0, GRID_COLUMNS - 1);
    const int cy = std::clamp(int(keypoints[size_t(i)].pt.y) / cell, 0, rows - 1);
    cells[size_t(cy) * GRID_COLUMNS + size_t(cx)].push_back(i);
  }
  for (auto& c : cells)
    std::stable_sort(c.begin(), c.end(), [&](int a, int b) { return keypoints[size_t(a)].response > keypoints[size_t(b)].response; });
  std::vector<int> chosen;
  for (size_t round = 0; int(chosen.size()) < budget; ++round) {
    bool any = false;
    for (const auto& c : cells) {
      if (round < c.size()) {
        chosen.push_back(c[round]);
        any = true;
        if (int(chosen.size()) >= budget) break;
      }
    }
    if (!any) break;
  }
  std::sort(chosen.begin(), chosen.end());
  return pack(keypoints, descriptors, chosen, frame.width, frame.height);
}

LocalFeatures library_local_features_of_normalized(const Image& normalized) {
  const auto size = library_frame_size(normalized.width, normalized.height);
  if (size.first <= 0) return {};
  return library_local_features(local_features_detail::grey_frame(normalized, size));
}

LocalFeatures query_local_features(const Image& normalized, bool mirrored) {
  using namespace local_features_detail;
  const auto size = query_frame_size(normalized.width, normalized.height);
  if (size.first <= 0) return {};
  Image frame = grey_frame(normalized, size);
  cv::Mat grey(frame.height, frame.width, CV_8UC1, frame.pixels.data(), frame.stride());
  cv::Mat flipped;
  if (mirrored) cv::flip(grey, flipped, 1);
  std::vector<cv::KeyPoint> keypoints;
  cv::Mat descriptors;
  detect(mirrored ? flipped : grey, QUERY_KEYPOINTS, keypoints, descriptors);
  std::vector<int> all(keypoints.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = int(i);
  return pack(keypoints, descriptors, all, frame.width, frame.height);
}

std::string encode_local_features(const LocalFeatures& f) {
  using namespace local_features_detail;
  std::string out;
  const size_t n = std::min<size_t>(f.size(), 65535);
  out.reserve(6 + n * (4 + LOCAL_DESCRIPTOR_BYTES));
  put16(out, uint32_t(n));
  put16(out, uint32_t(std::clamp(f.frame_width, 0, 65535)));
  put16(out, uint32_t(std::clamp(f.frame_height, 0, 65535)));
  for (size_t i = 0; i < n; ++i) {
    put16(out, f.x[i]);
    put16(out, f.y[i]);
  }
  out.append(reinterpret_cast<const char*>(f.descriptors.data()), n * LOCAL_DESCRIPTOR_BYTES);
  return out;
}

std::optional<LocalFeatures> decode_local_features(std::string_view bytes) {
  using namespace local_features_detail;
  if (bytes.size() < 6) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = get16(p);
  if (bytes.size() != 6 + n * (4 + LOCAL_DESCRIPTOR_BYTES)) return std::nullopt;
  LocalFeatures f;
  f.frame_width = int(get16(p + 2));
  f.frame_height = int(get16(p + 4));
  if (n > 0 && (f.frame_width <= 0 || f.frame_height <= 0)) return std::nullopt;
  f.x.resize(n);
  f.y.resize(n);
  for (size_t i = 0; i < n; ++i) {
    f.x[i] = uint16_t(get16(p + 6 + 4 * i));
    f.y[i] = uint16_t(get16(p + 8 + 4 * i));
    if (f.x[i] >= f.frame_width || f.y[i] >= f.frame_height) return std::nullopt;
  }
  f.descriptors.assign(p + 6 + 4 * n, p + 6 + 4 * n + n * LOCAL_DESCRIPTOR_BYTES);
  return f;
}

}  // namespace kelo::analysis

/*
 * Reduces a picture to the three stored fingerprints: a DCT perceptual hash, a difference hash and
 * a 64-bin colour histogram. Each is taken from a Lanczos resize. extract_features_from_normalized
 * builds all three resizes, plus any extra sizes the caller asks for, in one resize_lanczos_many
 * call, and returns the extras through also_out. Non-RGB input is first sent through
 * normalize_image. A path is opened with the installed opener if one is set, otherwise with
 * decode_image_file; the opener is stored behind a mutex as a shared pointer.
 */
#include "analysis/fingerprint.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>

#include "analysis/decode.h"
#include "analysis/normalize.h"
#include "analysis/resample.h"
#include "core/rounding.h"

// The DCT sums must be rounded after every multiply and every add, in a fixed order, to give
// the stored bits: no fused multiply-add (GCC does not contract in ISO C++ mode; Clang does
// unless told).
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

namespace kelo::analysis {

namespace fingerprint_detail {

// The orthonormal 32 × 32 DCT-II matrix, D(k, n) = c(k) cos(π/32 (n + 0.5) k).
struct DctMatrix {
  // Indexed [frequency k][sample n]; rows 0-7 are the only ones the hash uses.
  double d[32][32];
  DctMatrix() {
    for (int k = 0; k < 32; ++k)
      for (int n = 0; n < 32; ++n)
        d[k][n] = std::sqrt((k == 0 ? 1.0 : 2.0) / 32.0) * std::cos(M_PI / 32.0 * (n + 0.5) * k);
  }
};

// The function-local static is built once, on first use; C++ makes that first initialisation
// thread-safe.
const DctMatrix& dct_matrix() {
  static const DctMatrix matrix;
  return matrix;
}

Image grey_of(const Image& image) { return image.channels == 1 ? image : to_greyscale(image); }

// The 8 × 8 low-frequency block of D · P · Dᵀ, each product summed over the inner index in
// ascending order.
uint64_t phash_of_grey32(const Image& grey32) {
  // dp[u][x] is the sum over l of D[u][l] · P[l][x], which gives the first eight rows of D · P.
  const auto& D = dct_matrix().d;
  double dp[8][32];
  for (int u = 0; u < 8; ++u)
    for (int x = 0; x < 32; ++x) {
      double acc = D[u][0] * double(grey32.pixels[size_t(x)]);
      for (int l = 1; l < 32; ++l) acc = acc + D[u][l] * double(grey32.pixels[size_t(l) * 32 + size_t(x)]);
      dp[u][x] = acc;
    }
  std::array<double, 64> block;
  for (int u = 0; u < 8; ++u)
    for (int v = 0; v < 8; ++v) {
      // block[u][v] is the sum over l of dp[u][l] · D[v][l], which gives entry (u, v) of D · P ·
      // Dᵀ.
      double acc = dp[u][0] * D[v][0];
      for (int l = 1; l < 32; ++l) acc = acc + dp[u][l] * D[v][l];
      block[size_t(u * 8 + v)] = acc;
    }
  std::array<double, 63> rest;
  std::copy(block.begin() + 1, block.end(), rest.begin());
  // The DC term is left out of the median but still gets a bit below.
  std::nth_element(rest.begin(), rest.begin() + 31, rest.end());
  const double median = rest[31];  // the 32nd smallest of the 63 values after the DC term
  uint64_t bits = 0;
  // Row-major from the top bit: block[0] lands in bit 63 and block[63] in bit 0.
  for (double value : block) bits = bits << 1 | uint64_t(value > median);
  return bits;
}

uint64_t dhash_of_grey9x8(const Image& grey) {
  uint64_t bits = 0;
  for (int y = 0; y < 8; ++y) {
    const uint8_t* row = grey.row(y);
    // Nine columns give eight comparisons per row. A bit is 1 when the right pixel is strictly
    // brighter, and row 0's first comparison is the top bit.
    for (int x = 0; x < 8; ++x) bits = bits << 1 | uint64_t(row[x + 1] > row[x]);
  }
  return bits;
}

std::vector<double> histogram_of_rgb96(const Image& rgb96) {
  std::array<uint32_t, 64> counts{};
  const size_t n = size_t(rgb96.width) * size_t(rgb96.height);
  const uint8_t* p = rgb96.pixels.data();
  // Keeps the top two bits of each channel: (200, 100, 30) gives 3, 1, 0 and so bin 3·16 + 1·4 + 0
  // = 52. The pixels are read as tightly packed RGB.
  for (size_t i = 0; i < n; ++i, p += 3) ++counts[size_t((p[0] >> 6) << 4 | (p[1] >> 6) << 2 | (p[2] >> 6))];
  std::vector<double> shares(64, 0.0);
  if (n == 0) return shares;
  const float total = float(n);
  for (size_t i = 0; i < 64; ++i) {
    const float share = float(counts[i]) / total;  // single precision, as stored
    // Empty bins stay exactly 0. The others are rounded half to even at six decimals; for example
    // 1/9216 of a 96 × 96 picture becomes 0.000109.
    shares[i] = counts[i] == 0 ? 0.0 : round_half_even(double(share), 6);
  }
  return shares;
}

// A shared pointer lets a call already in progress keep its opener alive while another thread
// replaces or clears it.
std::mutex opener_mutex;  // guards installed_opener
std::shared_ptr<const ImageOpener> installed_opener;

}  // namespace fingerprint_detail

// Fills the string from the right, one nibble at a time, so 0x1f gives "000000000000001f".
std::string hash_to_hex(uint64_t bits) {
  static const char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, bits >>= 4) out[size_t(i)] = digits[bits & 15];
  return out;
}

uint64_t perceptual_hash_bits(const Image& image) {
  return fingerprint_detail::phash_of_grey32(resize_lanczos(fingerprint_detail::grey_of(image), 32, 32));
}

uint64_t difference_hash_bits(const Image& image) {
  return fingerprint_detail::dhash_of_grey9x8(resize_lanczos(fingerprint_detail::grey_of(image), 9, 8));
}

std::string perceptual_hash(const Image& image) { return hash_to_hex(perceptual_hash_bits(image)); }
std::string difference_hash(const Image& image) { return hash_to_hex(difference_hash_bits(image)); }

// Non-RGB input is converted by normalize_image and then measured again.
std::vector<double> color_histogram(const Image& image) {
  if (image.channels != 3) {
    Image rgb = image;
    rgb.orientation = 1;
    return color_histogram(normalize_image(std::move(rgb)));
  }
  return fingerprint_detail::histogram_of_rgb96(resize_lanczos(image, 96, 96));
}

ImageFeatures extract_features_from_normalized(const Image& normalized, const std::vector<ResizeTarget>& also,
                                               std::vector<Image>* also_out) {
  if (normalized.channels != 3) {
    Image rgb = normalized;
    rgb.orientation = 1;
    return extract_features_from_normalized(normalize_image(std::move(rgb)), also, also_out);
  }
  // Indices 0-2 are fixed: resized[0] feeds the phash, [1] the dhash and [2] the histogram. The
  // caller's targets start at index 3 and come back in also_out in the same order.
  std::vector<ResizeTarget> targets{{32, 32, true}, {9, 8, true}, {96, 96, false}};
  targets.insert(targets.end(), also.begin(), also.end());
  std::vector<Image> resized = resize_lanczos_many(normalized, targets);
  ImageFeatures f;
  f.width = normalized.width;
  f.height = normalized.height;
  f.phash = hash_to_hex(fingerprint_detail::phash_of_grey32(resized[0]));
  f.dhash = hash_to_hex(fingerprint_detail::dhash_of_grey9x8(resized[1]));
  f.color = fingerprint_detail::histogram_of_rgb96(resized[2]);
  if (also_out) also_out->assign(std::make_move_iterator(resized.begin() + 3), std::make_move_iterator(resized.end()));
  return f;
}

ImageFeatures extract_features_from_image(Image image) {
  return extract_features_from_normalized(normalize_image(std::move(image)));
}

// An empty opener clears the installed one, so paths fall back to decode_image_file.
void install_image_opener(ImageOpener opener) {
  std::lock_guard lock(fingerprint_detail::opener_mutex);
  fingerprint_detail::installed_opener =
      opener ? std::make_shared<const ImageOpener>(std::move(opener)) : nullptr;
}

// The pointer is copied under the lock and called outside it, so a slow opener never blocks
// install_image_opener.
Image open_image_with_installed_opener(const std::string& path, bool generate_design_preview) {
  std::shared_ptr<const ImageOpener> opener;
  {
    std::lock_guard lock(fingerprint_detail::opener_mutex);
    opener = fingerprint_detail::installed_opener;
  }
  if (opener) return (*opener)(path, generate_design_preview);
  return decode_image_file(path);
}

ImageFeatures extract_features_from_path(const std::string& path, bool generate_design_preview) {
  return extract_features_from_image(open_image_with_installed_opener(path, generate_design_preview));
}

}  // namespace kelo::analysis

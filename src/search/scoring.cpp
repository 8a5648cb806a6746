/*
 * Computes how similar a query image's fingerprint is to one stored candidate row, and formats the
 * texts shown with a hit. score_row reads both phash and dhash hex texts as 64-bit values and
 * turns their Hamming distances into weighted parts. It parses the candidate's JSON colour
 * histogram for a 32-bit cosine similarity and compares aspect ratios on a log scale.
 * combine_score then adds the parts with fixed weights and clamps the sum to [0, 1]. The
 * scoring_detail helpers accept only strict hex or JSON number grammar, and the scoring functions
 * turn a rejection into ValueError.
 */
#include "search/scoring.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/errors.h"
#include "core/rounding.h"

namespace kelo::search {

namespace scoring_detail {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns -1 for any other character, so the caller rejects the whole text.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of a JSON number at the start of `s` (0 when there is none). Only the JSON
// grammar counts: no "NaN", "Infinity", hex or leading "+", which would make scores meaningless.
size_t json_number_length(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  // An empty text or a lone "-" has no number.
  if (i >= s.size()) return 0;
  // A leading zero ends the integer part: in "012" the length is 1, and parse_color_json then
  // fails on the leftover "12".
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  } else {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // "1." is not JSON, so the whole number is rejected rather than shortened to "1".
    if (i == start) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // An exponent needs at least one digit: "1e+" gives 0, while "2.5e-3" gives 6.
    if (i == start) return 0;
  }
  return i;
}

float norm_f32(const float* v, size_t n) {
  // The sum stays in float so the norm matches the 32-bit dot product it divides.
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) sum += v[i] * v[i];
  return std::sqrt(sum);
}

}  // namespace scoring_detail

std::optional<uint64_t> parse_hash_text(std::string_view text) {
  using namespace scoring_detail;
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  // With size > 2, a bare "0x" is not stripped; it then fails on 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    // For example, "ff" gives 0x0f and then 0xff = 255. With 17 digits, the first one is shifted
    // out.
    value = (value << 4) | static_cast<uint64_t>(d);  // older digits shift out: low 64 bits stay
  }
  return value;
}

int hamming_hex(std::string_view a, std::string_view b) {
  auto x = parse_hash_text(a);
  auto y = parse_hash_text(b);
  // The message quotes a when it is unreadable, otherwise b.
  if (!x || !y) throw ValueError("invalid hash text: '" + std::string(x ? b : a) + "'");
  return __builtin_popcountll(*x ^ *y);
}

bool parse_color_json(std::string_view text, std::vector<float>& out) {
  using namespace scoring_detail;
  // On failure, out may keep the numbers read so far.
  out.clear();
  size_t i = 0;
  auto skip_blanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  skip_blanks();
  if (i >= text.size() || text[i] != '[') return false;
  ++i;
  skip_blanks();
  // "[]" is accepted and gives an empty histogram.
  if (i < text.size() && text[i] == ']') {
    ++i;
  } else {
    for (;;) {
      skip_blanks();
      size_t len = json_number_length(text.substr(i));
      // Also catches a trailing comma, as in "[1,]".
      if (len == 0) return false;
      double value = 0;
      auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + i + len, value);
      // The parse must consume exactly the checked length, and out-of-range values are rejected.
      if (ec != std::errc() || ptr != text.data() + i + len || !std::isfinite(value)) return false;
      // Read as a double first, then narrowed: the stored text is a double's shortest form.
      out.push_back(static_cast<float>(value));
      i += len;
      skip_blanks();
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      if (i < text.size() && text[i] == ']') {
        ++i;
        break;
      }
      return false;
    }
  }
  skip_blanks();
  // Any text after the closing bracket, other than blanks, fails.
  return i == text.size();
}

std::optional<std::vector<float>> parse_color_json(std::string_view text) {
  std::vector<float> out;
  out.reserve(64);
  if (!parse_color_json(text, out)) return std::nullopt;
  return out;
}

double color_similarity(const std::vector<double>& query_color, std::string_view candidate_json) {
  auto candidate = parse_color_json(candidate_json);
  if (!candidate) throw ValueError("colour histogram is not a list of numbers");
  if (candidate->size() != query_color.size()) throw ValueError("colour histograms differ in length");
  // The query is narrowed to float so both vectors use the same 32-bit arithmetic.
  std::vector<float> query(query_color.begin(), query_color.end());
  const size_t n = query.size();
  float denom = scoring_detail::norm_f32(query.data(), n) * scoring_detail::norm_f32(candidate->data(), n);
  // When either vector is all zero, the result is 0 instead of a division by zero.
  if (denom == 0.0f) return 0.0;
  float dot = 0.0f;
  for (size_t i = 0; i < n; ++i) dot += query[i] * (*candidate)[i];
  // The clamp drops negative cosines and float overshoot past 1.
  return std::clamp(static_cast<double>(dot / denom), 0.0, 1.0);
}

double aspect_similarity(double query_width, double query_height, double width, double height) {
  if (query_width == 0 || query_height == 0 || width == 0 || height == 0) return 0.0;
  double q = query_width / query_height;
  double r = width / height;
  // For example, a 2:1 query against a 1:1 candidate gives |ln 2| ≈ 0.693 and a similarity ≈
  // 0.653. A distance of 2 or more gives 0.
  double distance = std::fabs(std::log(std::max(q, ASPECT_RATIO_FLOOR) / std::max(r, ASPECT_RATIO_FLOOR)));
  return std::max(0.0, 1.0 - std::min(distance, 2.0) / 2.0);
}

// For example, 16 differing bits give 0.5 × 0.75 = 0.375, and 64 give 0.
double phash_part(int distance) { return WEIGHT_PHASH * (1.0 - distance / 64.0); }
double dhash_part(int distance) { return WEIGHT_DHASH * (1.0 - distance / 64.0); }

double combine_score(double hash_parts, double color, double aspect) {
  // The weights sum to 1, so with inputs in [0, 1] the clamp only trims rounding.
  return std::clamp(hash_parts + WEIGHT_COLOR * color + WEIGHT_ASPECT * aspect, 0.0, 1.0);
}

double score_row(const analysis::ImageFeatures& query, const CandidateRow& row) {
  // An unreadable hash throws ValueError before the colour or aspect parts are computed.
  double hashes = phash_part(hamming_hex(query.phash, row.phash)) + dhash_part(hamming_hex(query.dhash, row.dhash));
  double color = color_similarity(query.color, row.color_json);
  double aspect = aspect_similarity(query.width, query.height, static_cast<double>(row.width),
                                    static_cast<double>(row.height));
  return combine_score(hashes, color, aspect);
}

double score_percentage(double score) { return round_half_even(score * 100.0, 1); }

std::string region_match_label(double y, double region_height, double image_height) {
  static const std::string label = "局部命中";
  if (image_height <= 0 || region_height <= 0) return label;
  double start = std::clamp(y * 100.0 / image_height, 0.0, 100.0);
  // end never falls below start or exceeds 100. For example, y=200, height 100 and image 800 give
  // " 25%-38%".
  double end = std::max(start, std::min(100.0, (y + region_height) * 100.0 / image_height));
  char buf[64];
  std::snprintf(buf, sizeof buf, " %.0f%%-%.0f%%", start, end);
  return label + buf;
}

std::string format_size(int64_t size) {
  static const char* const units[] = {"B", "KB", "MB", "GB"};
  double value = static_cast<double>(size);
  int unit = 0;
  // Stops at GB: 1536 gives "1.5 KB", and larger sizes stay in GB.
  while (unit < 3 && !(value < 1024)) {
    value /= 1024;
    ++unit;
  }
  char buf[64];
  if (unit == 0) {
    // Plain bytes print as an integer, and negative sizes also stay here.
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(value));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
  }
  return buf;
}

}  // namespace kelo::search

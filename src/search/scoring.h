// Similarity between a query fingerprint and one indexed candidate, and the texts a hit
// carries. The array search computes the same numbers for whole columns at once; this is
// the one-row form that the row-by-row search and the tests use.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/features.h"

namespace kelo::search {

// Weights of the partial similarities in the score.
inline constexpr double WEIGHT_PHASH = 0.5;
inline constexpr double WEIGHT_DHASH = 0.22;
inline constexpr double WEIGHT_COLOR = 0.23;
inline constexpr double WEIGHT_ASPECT = 0.05;
// Smallest ratio the aspect similarity works with, so that a zero-width side cannot take log(0).
inline constexpr double ASPECT_RATIO_FLOOR = 0.000001;

// A hash text read as an unsigned 64-bit value: hexadecimal digits, optionally after "0x"
// and surrounded by blanks; a longer value keeps its low 64 bits. Nothing for unreadable text.
std::optional<uint64_t> parse_hash_text(std::string_view text);

// Differing bits of two hash texts (0..64). Throws ValueError on unreadable text.
int hamming_hex(std::string_view a, std::string_view b);

// A colour histogram stored as JSON text, when it is a list of numbers; nothing otherwise.
std::optional<std::vector<float>> parse_color_json(std::string_view text);
// The same into `out` (its memory reused); false, with `out` unspecified, when unreadable.
bool parse_color_json(std::string_view text, std::vector<float>& out);

// Cosine similarity of the query histogram and a candidate's JSON histogram in 32-bit floats,
// clamped to [0, 1]; 0 when either vector is all zero. Throws ValueError when the JSON is not
// a list of numbers as long as the query's.
double color_similarity(const std::vector<double>& query_color, std::string_view candidate_json);

// 1 for equal aspect ratios, falling to 0 at a factor of e² apart; 0 when any size is 0.
double aspect_similarity(double query_width, double query_height, double width, double height);

// Hash similarity parts by bit distance (0..64), in the exact values the score adds up.
double phash_part(int distance);
double dhash_part(int distance);

// The weighted score, clamped to [0, 1]: `hash_parts` = phash_part + dhash_part, then the
// colour and aspect similarities, added in this order by every form of the search.
double combine_score(double hash_parts, double color, double aspect);

// One candidate row as the index stores it.
struct CandidateRow {
  std::string phash;
  std::string dhash;
  std::string color_json;
  int64_t width = 0;  // 0 when missing
  int64_t height = 0;
};

// Weighted similarity of `query` and `row` in [0, 1]. Throws ValueError when the row's
// hashes or histogram cannot be read.
double score_row(const analysis::ImageFeatures& query, const CandidateRow& row);

// score × 100 rounded to one decimal the way printf("%.1f") rounds (exact binary value,
// halves to even); minimum percentages are compared with this rounded value.
double score_percentage(double score);

// "局部命中 {start}%-{end}%": which vertical band of a picture `image_height` high the
// window from `y` of `region_height` covers; "局部命中" alone without usable heights.
std::string region_match_label(double y, double region_height, double image_height);

// "1023 B", "1.5 KB", "5.0 MB", "2048.0 GB".
std::string format_size(int64_t size);

}  // namespace kelo::search

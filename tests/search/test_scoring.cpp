// Similarity scoring of one candidate, and the percentage, label and size texts of a hit.
#include <gtest/gtest.h>

#include <cmath>

#include "core/errors.h"
#include "search/scoring.h"

namespace kelo::search {
namespace {

// Prints each value with 17 significant digits, so it parses back to the same double, as a JSON
// array: the form a candidate's colour histogram takes.
std::string compact(const std::vector<double>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%.17g", i ? "," : "", v[i]);
    s += buf;
  }
  return s + "]";
}

// A 64-bin histogram with all its weight in one bin. Two different bins have a cosine of 0.
std::vector<double> unit(int bin) {
  std::vector<double> v(64, 0.0);
  v[static_cast<size_t>(bin)] = 1.0;
  return v;
}

analysis::ImageFeatures query_features() {
  analysis::ImageFeatures q;
  q.width = 800;
  q.height = 600;
  q.phash = "0123456789abcdef";
  q.dhash = "fedcba9876543210";
  q.color = unit(0);
  return q;
}

// "0" against "f" differs in four bits. Surrounding spaces and a "0x" prefix are accepted, so "
// 0x0F " also gives 4. Text that is not hex, or empty text, throws.
TEST(HammingHex, CountsDifferingBitsOfSixtyFourBitValues) {
  EXPECT_EQ(hamming_hex("0", "f"), 4);
  EXPECT_EQ(hamming_hex("ffffffffffffffff", "0"), 64);
  EXPECT_EQ(hamming_hex("10000000000000000", "0"), 0);  // a longer value keeps its low 64 bits
  EXPECT_EQ(hamming_hex(" 0x0F ", "0"), 4);
  EXPECT_THROW(hamming_hex("xyz", "0"), ValueError);
  EXPECT_THROW(hamming_hex("", "0"), ValueError);
}

// For (1,0) and (0.6,0.8) the cosine is 0.6/(1·1) = 0.6. An all-zero histogram gives 0 instead of
// dividing by zero. The opposite vectors (1,-1) and (-1,1) have a cosine of -1, which is clamped
// to 0. Malformed text, a non-array, a non-number, NaN, an overflowing number and a length
// different from the query's 64 all throw.
TEST(ColorSimilarity, IsTheClampedCosineAndZeroForEmptyHistograms) {
  std::vector<double> zeros(64, 0.0);
  std::vector<double> a = unit(0), b(64, 0.0);
  b[0] = 0.6;
  b[1] = 0.8;
  EXPECT_NEAR(color_similarity(a, compact(b)), 0.6, 1e-7);
  EXPECT_EQ(color_similarity(zeros, compact(a)), 0.0);
  EXPECT_EQ(color_similarity(zeros, compact(zeros)), 0.0);
  std::vector<double> neg_q(64, 0.0), neg_c(64, 0.0);
  neg_q[0] = 1;
  neg_q[1] = -1;
  neg_c[0] = -1;
  neg_c[1] = 1;
  EXPECT_EQ(color_similarity(neg_q, compact(neg_c)), 0.0);
  for (const char* bad : {"not json", "[1,2", "{\"a\":1}", "[1,\"x\"]", "[NaN]", "[1e999]", "[1,2,3]"})
    EXPECT_THROW(color_similarity(a, bad), ValueError) << bad;
}

// Returns nullopt instead of throwing. Only strict JSON numbers pass: no leading zero, bare dot,
// plus sign, trailing comma, trailing text, booleans, Infinity or hex. Whitespace and an empty
// array are accepted.
TEST(ParseColorJson, AcceptsJsonNumberListsOnly) {
  EXPECT_EQ(parse_color_json(" [ 0.5 , 1e-3,-2 ] ").value(), (std::vector<float>{0.5f, 0.001f, -2.0f}));
  EXPECT_EQ(parse_color_json("[]").value().size(), 0u);
  for (const char* bad : {"", "[", "[1,]", "[01]", "[.5]", "[+1]", "[1] x", "[true]", "[Infinity]", "[0x10]"})
    EXPECT_FALSE(parse_color_json(bad).has_value()) << bad;
}

// 4:3 against 8:6 is the same ratio, giving 1. Any zero side gives 0. A ratio differing by a
// factor of e gives 0.5, one differing by e² gives practically 0, and anything beyond that gives
// 0.
TEST(AspectSimilarity, FallsFromOneToZeroOverAFactorOfESquared) {
  EXPECT_EQ(aspect_similarity(4, 3, 8, 6), 1.0);
  EXPECT_EQ(aspect_similarity(4, 3, 0, 6), 0.0);
  EXPECT_EQ(aspect_similarity(0, 3, 4, 6), 0.0);
  EXPECT_LT(aspect_similarity(1, 1, std::exp(2.0), 1), 1e-12);
  EXPECT_EQ(aspect_similarity(1, 1, 100, 1), 0.0);
  EXPECT_NEAR(aspect_similarity(1, 1, std::exp(1.0), 1), 0.5, 1e-12);
}

// The cases fix three weights. Losing the colour match costs 0.23 (giving 0.77), and losing the
// aspect through a zero width costs 0.05 (giving 0.95). A perceptual hash differing in all 64 bits
// costs 0.5.
TEST(ScoreRow, WeighsThePartsAndSkipsNothingSilently) {
  analysis::ImageFeatures q = query_features();
  CandidateRow same{q.phash, q.dhash, compact(unit(0)), 400, 300};
  EXPECT_EQ(score_row(q, same), 1.0);
  EXPECT_EQ(score_percentage(score_row(q, same)), 100.0);

  // Hashes and aspect still count without a colour match or without a size.
  CandidateRow other_color = same;
  other_color.color_json = compact(unit(5));
  EXPECT_NEAR(score_row(q, other_color), 0.77, 1e-12);
  CandidateRow no_size = same;
  no_size.width = 0;
  EXPECT_NEAR(score_row(q, no_size), 0.95, 1e-12);
  CandidateRow all_bits = same;
  all_bits.phash = "fedcba9876543210";  // complement of the query's perceptual hash
  EXPECT_NEAR(score_row(q, all_bits), 0.5, 1e-12);

  // A bad hash, unparsable colour JSON or a colour list of the wrong length throw rather than
  // scoring that part as zero.
  for (auto broken : {CandidateRow{"zz", q.dhash, same.color_json, 1, 1},
                      CandidateRow{q.phash, q.dhash, "not json", 1, 1},
                      CandidateRow{q.phash, q.dhash, "[1,2]", 1, 1}})
    EXPECT_THROW(score_row(q, broken), ValueError);
}

TEST(ScorePercentage, RoundsTheExactBinaryValueHalvesToEven) {
  struct Case { double score, pct; };
  // Expected values are Python's round(score * 100, 1).
  const Case cases[] = {{0.7996, 80.0}, {0.7994, 79.9}, {0.79949999, 79.9}, {0.0225, 2.2},
                        {0.00125, 0.1}, {0.0045, 0.4},  {0.12345, 12.3},    {1.0, 100.0}, {0.0, 0.0}};
  // The exact stored double is rounded, not its decimal spelling. 0.7996 becomes 79.96 and rounds
  // up to 80.0, while 0.79949999 stays 79.9.
  for (const Case& c : cases) EXPECT_EQ(score_percentage(c.score), c.pct) << c.score;
}

// The band runs from y/image_h to (y+h)/image_h in whole percent. For example, 50/800 = 6.25 gives
// 6 and 150/800 = 18.75 gives 19. A zero height or zero image height gives the plain label. A band
// below the picture is capped at 100%.
TEST(RegionMatchLabel, NamesTheBandOfThePicture) {
  struct Case { double y, h, image_h; const char* label; };
  const Case cases[] = {
      {0, 1000, 4000, "局部命中 0%-25%"},   {3500, 1000, 4000, "局部命中 88%-100%"},
      {0, 0, 4000, "局部命中"},             {0, 100, 0, "局部命中"},
      {50, 100, 800, "局部命中 6%-19%"},     {125, 250, 1000, "局部命中 12%-38%"},  // 12.5 -> 12, 37.5 -> 38
      {5000, 100, 4000, "局部命中 100%-100%"},
  };
  for (const Case& c : cases) EXPECT_EQ(region_match_label(c.y, c.h, c.image_h), c.label);
}

// Sizes below 1024 print as whole bytes; larger ones print with one decimal, and GB is the largest
// unit, so 2 TiB prints as 2048.0 GB. 1048575 is one byte short of 1 MB, so KB is chosen and
// 1023.999 rounds to "1024.0 KB".
TEST(FormatSize, WalksTheUnits) {
  struct Case { int64_t size; const char* text; };
  const Case cases[] = {{0, "0 B"},           {1023, "1023 B"},           {1024, "1.0 KB"},
                        {1536, "1.5 KB"},     {5 * 1024 * 1024, "5.0 MB"}, {int64_t{2} << 40, "2048.0 GB"},
                        {1048575, "1024.0 KB"}};
  for (const Case& c : cases) EXPECT_EQ(format_size(c.size), c.text);
}

}  // namespace
}  // namespace kelo::search

/*
 * Checks the resampler: Lanczos resizes against a reference resampler driven by a helper, the
 * greyscale formula, AVX2 kernels against the portable kernels, and resize_lanczos_many against
 * separate resizes. All comparisons are exact, byte for byte. Random inputs use fixed seeds, so
 * any failure repeats.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <random>

#include "analysis/resample.h"
#include "analysis/resample_kernels.h"
#include "core/fs_util.h"
#include "picture_fixtures.h"

namespace kelo::analysis {
namespace {

// Reductions, enlargements and one-direction changes of RGB and grey pictures must equal
// the reference resampler's output byte for byte.
TEST(ResizeLanczos, EqualsTheReferenceResamplerBitForBit) {
  // Skips the test when the Pillow helper cannot run.
  KELO_REQUIRE_PILLOW();
  testing::ScratchDir dir;
  // The helper writes source and expected files into the directory and prints one line per case.
  auto lines = testing::run_helper({"--resize", dir.path().string()});
  ASSERT_GE(lines.size(), 10u);
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    std::istringstream in(line);
    std::string src_name, out_name;
    int w = 0, h = 0, c = 0, ow = 0, oh = 0;
    in >> src_name >> w >> h >> c >> out_name >> ow >> oh;
    Image src(w, h, c);
    std::string raw = read_file(dir.file(src_name));
    // The raw source must be exactly width × height × channels bytes.
    ASSERT_EQ(raw.size(), src.pixels.size());
    std::copy(raw.begin(), raw.end(), src.pixels.begin());
    Image out = resize_lanczos(src, ow, oh);
    std::string want = read_file(dir.file(out_name));
    ASSERT_EQ(out.pixels.size(), want.size());
    EXPECT_TRUE(std::equal(out.pixels.begin(), out.pixels.end(), reinterpret_cast<const uint8_t*>(want.data())));
  }
}

TEST(Greyscale, UsesTheFixedPointLumaFormula) {
  struct Case { uint8_t r, g, b, l; };
  // Pure red, green and blue give 76, 150 and 29, which sum to 255, so white stays 255 and grey
  // 128 stays 128.
  const Case cases[] = {{0, 0, 0, 0}, {255, 255, 255, 255}, {255, 0, 0, 76}, {0, 255, 0, 150},
                        {0, 0, 255, 29}, {10, 200, 30, 124}, {128, 128, 128, 128}};
  for (const Case& c : cases) {
    Image rgb(1, 1, 3);
    rgb.pixels = {c.r, c.g, c.b};
    EXPECT_EQ(to_greyscale(rgb).pixels[0], c.l) << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
}

// The vector kernels must give exactly the portable integers: on rows of noise and of
// extremes (which drive the sums to both clip limits), for tables that reduce by 300×, by
// a little, and enlarge, with widths that leave every kind of remainder.
TEST(ResampleKernels, VectorFormEqualsPortableForm) {
  // Null when the processor lacks AVX2.
  const auto* fast = resample_kernels::avx2_kernels();
  if (!fast) GTEST_SKIP() << "no AVX2 on this processor";
  const auto& slow = resample_kernels::portable_kernels();
  std::mt19937 rng(7);
  const std::pair<int, int> sizes[] = {{9000, 9}, {4000, 32}, {4000, 420}, {1001, 96}, {97, 96}, {40, 113}, {3, 17}, {33, 1}};
  for (auto [in_size, out_size] : sizes)
    for (int pattern = 0; pattern < 3; ++pattern) {  // noise, hard edges, all white (the largest sums)
      SCOPED_TRACE(std::to_string(in_size) + " -> " + std::to_string(out_size) + " pattern " + std::to_string(pattern));
      std::vector<uint8_t> in(static_cast<size_t>(in_size));
      for (size_t x = 0; x < in.size(); ++x)
        in[x] = pattern == 2 ? 255 : pattern ? uint8_t((x / 3) % 2 ? 255 : 0) : uint8_t(rng());
      auto table = lanczos_table(in_size, out_size);
      std::vector<uint8_t> a(static_cast<size_t>(out_size)), b(a);
      // The portable kernel fills a and the AVX2 kernel fills b, from the same input and table.
      for (const auto* k : {&slow, fast})
        k->plane_row(in.data(), in_size, table->start.data(), table->count.data(), table->weights.data(),
                     table->split.data(), table->ksize, out_size, (k == fast ? b : a).data());
      EXPECT_EQ(a, b);

      // The same table as a vertical pass over rows of `out_size + 37` columns.
      const size_t width = size_t(out_size) + 37;
      // ksize rows, the largest number of taps one output position can use.
      std::vector<std::vector<uint8_t>> rows(size_t(table->ksize), std::vector<uint8_t>(width));
      std::vector<const uint8_t*> row_ptrs;
      for (auto& row : rows) {
        for (auto& v : row) v = pattern ? uint8_t(rng() % 2 ? 255 : 0) : uint8_t(rng());
        row_ptrs.push_back(row.data());
      }
      std::vector<uint8_t> va(width), vb(width);
      // Checks about five output rows spread over the table rather than every row.
      for (int i = 0; i < out_size; i += std::max(1, out_size / 5)) {
        // Each output row's weights begin i × ksize into the flat table.
        const int32_t* w = &table->weights[size_t(i) * size_t(table->ksize)];
        slow.rows(row_ptrs.data(), w, table->count[size_t(i)], width, va.data());
        fast->rows(row_ptrs.data(), w, table->count[size_t(i)], width, vb.data());
        EXPECT_EQ(va, vb) << "output row " << i;
      }
    }

  // The pixel counts fall on both sides of 16 and 32, leaving every remainder path in the vector
  // loop.
  for (int n : {1, 15, 16, 33, 100}) {
    std::vector<uint8_t> rgb(size_t(n) * 3);
    for (auto& v : rgb) v = uint8_t(rng());
    std::vector<uint8_t> pa(size_t(n) * 4), pb(size_t(n) * 4);
    // The three planes fill consecutive n-byte blocks of pa and pb; the fourth block receives the
    // grey.
    slow.split_rgb(rgb.data(), &pa[0], &pa[size_t(n)], &pa[2 * size_t(n)], n);
    fast->split_rgb(rgb.data(), &pb[0], &pb[size_t(n)], &pb[2 * size_t(n)], n);
    slow.grey(&pa[0], &pa[size_t(n)], &pa[2 * size_t(n)], &pa[3 * size_t(n)], n);
    // Both grey kernels read the planes split by the portable code, so grey is compared on
    // identical input. The split is still checked, because the first three blocks take part in pa
    // == pb.
    fast->grey(&pa[0], &pa[size_t(n)], &pa[2 * size_t(n)], &pb[3 * size_t(n)], n);
    EXPECT_EQ(pa, pb) << n << " pixels";
  }
}

// One pass serving several targets gives what each resize gives on its own.
TEST(ResizeLanczos, SeveralTargetsInOnePassEqualSeparateResizes) {
  Image src(211, 157, 3);
  std::mt19937 rng(3);
  for (auto& v : src.pixels) v = uint8_t(rng());
  const Image grey = to_greyscale(src);
  // Includes identity, enlargement, one-direction changes and a zero width; grey targets are
  // flagged true.
  const std::vector<ResizeTarget> targets = {{32, 32, true}, {9, 8, true}, {96, 96, false}, {211, 40, false},
                                             {50, 157, true}, {211, 157, false}, {400, 300, false}, {0, 5, false}};
  const auto many = resize_lanczos_many(src, targets);
  ASSERT_EQ(many.size(), targets.size());
  for (size_t k = 0; k < targets.size(); ++k) {
    // A grey target must equal resizing the greyscale of the source.
    const Image one = resize_lanczos(targets[k].grey ? grey : src, targets[k].width, targets[k].height);
    EXPECT_EQ(many[k].channels, one.channels) << k;
    EXPECT_EQ(many[k].pixels, one.pixels) << k;
  }
}

}  // namespace
}  // namespace kelo::analysis

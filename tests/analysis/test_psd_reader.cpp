/*
 * Exercises the Photoshop document reader and checks that every input ends in a picture or a
 * reason, never a crash. Composites are compared pixel by pixel with psd-tools, which runs once
 * through a Python helper for all documents. Thumbnails are pulled from image resources, and
 * header signatures and dimensions are read on their own. Documents are built in memory with the
 * fixture's build_psd from a PsdSpec and written into a PsdDir scratch directory. Other tests
 * check that the streamed Lanczos row reducer matches the whole-picture resize, and replay the
 * fuzzer's seed corpus through both readers.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "analysis/psd_reader.h"
#include "analysis/psd_resize.h"
#include "analysis/resample.h"
#include "core/fs_util.h"
#include "psd_fixture.h"
#include "platform/process.h"

namespace kelo::analysis {
namespace {

namespace fs = std::filesystem;
using test::build_psd;
using test::PsdSpec;
using test::write_bytes;

// Scratch directory that lives as long as the object. The process id keeps parallel test processes
// apart, and the static counter keeps several instances in one process apart.
class PsdDir {
 public:
  PsdDir() {
    path_ = fs::temp_directory_path() / ("kelo-psd-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~PsdDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  // Only builds the path inside the directory; no file is created.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// A picture with gradients, edges and noise in every channel, stored at `depth` bits.
std::vector<std::string> make_planes(int channels, int width, int height, int depth) {
  std::vector<std::string> planes;
  // Bits per row rounded up to whole bytes. Depth 1 at width 37 gives (37+7)/8 = 5 bytes; depth 16
  // at width 37 gives 74.
  const size_t row_bytes = (size_t(width) * size_t(depth) + 7) / 8;
  for (int c = 0; c < channels; ++c) {
    std::string plane(row_bytes * size_t(height), '\0');
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Mixes two gradients, a per-channel offset of 50, a mod-17 noise term and a 9×5 checker
        // that adds 60. The & 255 keeps the sum in 0..255. At x=0, y=0, c=0 the value is 0.
        int v = (x * 7 + y * 13 + c * 50 + ((x * y + c) % 17) * 3 + ((x / 9 + y / 5) % 2) * 60) & 255;
        char* row = plane.data() + size_t(y) * row_bytes;
        if (depth == 8) {
          row[x] = char(v);
        } else if (depth == 16) {
          // Multiplying by 257 spreads 0..255 over 0..65535, and subtracting x%3 makes the low
          // byte differ from the high one. At v=0 and x=1 the uint16_t cast wraps -1 to 65535.
          uint16_t w = uint16_t(v * 257 - (x % 3));
          // Samples are written most significant byte first, for both 16-bit and 32-bit depths.
          row[2 * x] = char(w >> 8);
          row[2 * x + 1] = char(w);
        } else if (depth == 32) {
          // Ordinary samples stay inside (0,1); the two overrides below put some pixels above 1
          // and below 0.
          float f = (v + 0.4f) / 256.0f;
          if ((x + y) % 23 == 0) f = 1.5f;    // over-range
          if ((x + y) % 29 == 0) f = -0.25f;  // under-range
          uint32_t bits;
          std::memcpy(&bits, &f, 4);
          for (int b = 0; b < 4; ++b) row[4 * x + b] = char(bits >> (24 - 8 * b));
        } else if (depth == 1) {
          // One bit per pixel, most significant bit first in each byte, set where bit 6 of v is
          // set.
          if (v & 64) row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
        }
      }
    }
    planes.push_back(std::move(plane));
  }
  return planes;
}

// Three consecutive 256-byte runs with different orderings, so a swapped run or a misread index
// would change the composite.
std::string palette() {
  std::string p(768, '\0');
  for (int i = 0; i < 256; ++i) {
    p[size_t(i)] = char(i);
    p[size_t(256 + i)] = char(255 - i);
    p[size_t(512 + i)] = char((i * 37) & 255);
  }
  return p;
}

// One psd-tools result: the mode word and size from the helper's output line, plus the raw pixels
// it wrote to a file.
struct Oracle {
  std::string mode;
  int width = 0, height = 0;
  std::string pixels;
};

// psd-tools' reading of each (document, max width), in one interpreter run.
std::vector<std::optional<Oracle>> psd_tools_composites(const std::vector<std::pair<std::string, int>>& docs,
                                                        const PsdDir& dir) {
  // After the script come three arguments per document: its path, its maximum width and the file
  // the helper writes pixels to.
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(KELO_TEST_DIR) + "/analysis/psd_oracle.py"};
  for (size_t i = 0; i < docs.size(); ++i) {
    argv.push_back(docs[i].first);
    argv.push_back(std::to_string(docs[i].second));
    argv.push_back(dir.file("oracle" + std::to_string(i) + ".raw"));
  }
  auto r = platform::run_process(argv, {.timeout_sec = 300});
  // EXPECT rather than ASSERT because this function returns a value. On failure the lines already
  // printed are still parsed.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::optional<Oracle>> out;
  std::istringstream lines(r.out);
  std::string line;
  // The helper prints one line per document in argument order. Reading stops early if it printed
  // fewer lines than there are documents.
  for (size_t i = 0; i < docs.size() && std::getline(lines, line); ++i) {
    if (line == "none") {
      out.emplace_back();
      continue;
    }
    Oracle o;
    // The line format is "mode width height".
    std::istringstream(line) >> o.mode >> o.width >> o.height;
    std::ifstream f(dir.file("oracle" + std::to_string(i) + ".raw"), std::ios::binary);
    o.pixels.assign(std::istreambuf_iterator<char>(f), {});
    out.push_back(std::move(o));
  }
  // Pads missing results with empty entries, so callers can index by document number and fail on
  // ASSERT_TRUE rather than read out of range.
  out.resize(docs.size());
  return out;
}

// The case names show the encodings: version 1 is PSD and 2 is PSB; compression 0 is raw, 1 RLE, 2
// zip and 3 zip with prediction. A max_width below the document width forces a reduction, and
// tolerance is the largest allowed per-sample difference.
TEST(PsdComposite, MatchesPsdToolsAcrossModesDepthsAndCompressions) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  struct Case {
    const char* name;
    int version, mode, depth, compression, channels, width, height, max_width, tolerance;
  };
  const Case cases[] = {
      {"rgb8 raw", 1, 3, 8, 0, 3, 37, 23, 1600, 0},
      {"rgb8 rle", 1, 3, 8, 1, 3, 37, 23, 1600, 0},
      {"rgb8 rle psb", 2, 3, 8, 1, 3, 37, 23, 1600, 0},
      {"rgb8 zip", 1, 3, 8, 2, 3, 37, 23, 1600, 0},
      {"rgb8 zip predicted", 1, 3, 8, 3, 3, 37, 23, 1600, 0},
      {"rgb8 with alpha channel reduced", 1, 3, 8, 1, 4, 301, 170, 64, 0},
      {"rgb16 raw", 1, 3, 16, 0, 3, 37, 23, 1600, 0},
      {"rgb16 rle psb", 2, 3, 16, 1, 3, 37, 23, 1600, 0},
      {"rgb16 zip predicted reduced", 1, 3, 16, 3, 3, 250, 97, 40, 0},
      {"rgb32 zip predicted", 1, 3, 32, 3, 3, 37, 23, 1600, 0},
      {"rgb32 raw", 1, 3, 32, 0, 3, 37, 23, 1600, 0},
      {"cmyk8 rle", 1, 4, 8, 1, 4, 37, 23, 1600, 0},
      {"cmyk8 raw reduced", 1, 4, 8, 0, 4, 120, 300, 50, 0},
      {"cmyk16 zip", 1, 4, 16, 2, 4, 37, 23, 1600, 0},
      {"grey8 raw", 1, 1, 8, 0, 1, 37, 23, 1600, 0},
      {"grey8 rle reduced tall", 1, 1, 8, 1, 1, 90, 400, 31, 0},
      {"grey16 rle", 1, 1, 16, 1, 1, 37, 23, 1600, 0},
      {"grey8 zip wide no vertical change", 1, 1, 8, 2, 1, 500, 3, 300, 0},
      {"indexed8 raw", 1, 2, 8, 0, 1, 37, 23, 1600, 0},
      {"indexed8 rle reduced", 1, 2, 8, 1, 1, 200, 120, 70, 0},
      {"bitmap raw", 1, 0, 1, 0, 1, 37, 23, 1600, 0},
      {"bitmap rle reduced", 1, 0, 1, 1, 1, 136, 61, 50, 0},
      {"duotone8 raw", 1, 8, 8, 0, 1, 37, 23, 1600, 0},
      {"multichannel8 rle", 1, 7, 8, 1, 3, 37, 23, 1600, 0},
      // Lab conversions differ a little between colour libraries (white point, adaptation).
      {"lab8 raw", 1, 9, 8, 0, 3, 37, 23, 1600, 12},
  };
  // Every document is written before the helper runs, so a single interpreter start serves all
  // cases.
  PsdDir dir;
  std::vector<std::pair<std::string, int>> docs;
  for (const Case& c : cases) {
    PsdSpec spec;
    spec.version = c.version;
    spec.mode = c.mode;
    spec.depth = c.depth;
    spec.compression = c.compression;
    spec.width = c.width;
    spec.height = c.height;
    spec.planes = make_planes(c.channels, c.width, c.height, c.depth);
    // The indexed case gets the palette as its colour mode data. The duotone case gets 20 bytes
    // the reader must carry without interpreting.
    if (c.mode == 2) spec.mode_data = palette();
    if (c.mode == 8) spec.mode_data = std::string(20, '\x05');  // duotone specification, opaque
    // With alpha forced to 255, the composite equals the colour channels however alpha is applied.
    if (c.channels == 4 && c.mode == 3) spec.planes[3] = std::string(spec.planes[3].size(), '\xFF');  // opaque alpha
    // Documents are numbered in case order, so oracles[i] and cases[i] describe the same document.
    docs.emplace_back(dir.file("doc" + std::to_string(docs.size()) + ".psd"), c.max_width);
    write_bytes(docs.back().first, build_psd(spec));
  }
  auto oracles = psd_tools_composites(docs, dir);
  for (size_t i = 0; i < docs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    PsdCompositeResult ours = read_psd_composite(docs[i].first, c.max_width);
    ASSERT_EQ(ours.outcome, PsdCompositeOutcome::Ok) << ours.detail;
    const auto& oracle = oracles[i];
    ASSERT_TRUE(oracle);
    ASSERT_EQ(ours.image.width, oracle->width);
    ASSERT_EQ(ours.image.height, oracle->height);
    // Mode "L" compares one channel; any other mode is compared as three.
    const int oracle_channels = oracle->mode == "L" ? 1 : 3;
    ASSERT_EQ(oracle->pixels.size(), size_t(oracle->width) * size_t(oracle->height) * size_t(oracle_channels));
    int worst = 0;
    for (int y = 0; y < oracle->height; ++y)
      for (int x = 0; x < oracle->width; ++x)
        for (int k = 0; k < oracle_channels; ++k) {
          // When our image has fewer channels than the oracle, its last channel is reused: with
          // one grey channel, k=2 reads index 0. When it has more, only the first ones are
          // compared.
          int mine = ours.image.row(y)[size_t(x) * size_t(ours.image.channels) + size_t(std::min(k, ours.image.channels - 1))];
          int theirs = uint8_t(oracle->pixels[(size_t(y) * size_t(oracle->width) + size_t(x)) * size_t(oracle_channels) + size_t(k)]);
          worst = std::max(worst, std::abs(mine - theirs));
        }
    // Zero tolerance demands exact equality; only the Lab case allows 12.
    EXPECT_LE(worst, c.tolerance);
  }
}

// A 12×9 8-bit RGB document with the given resources, RLE by default, and a 40-byte layer section
// of filler bytes.
std::string rgb_doc(const std::vector<std::pair<uint16_t, std::string>>& resources, int compression = 1) {
  PsdSpec spec;
  spec.width = 12;
  spec.height = 9;
  spec.compression = compression;
  spec.resources = resources;
  spec.layer_section = std::string(40, '\x11');  // layers are skipped by length, never parsed
  spec.planes = make_planes(3, 12, 9, 8);
  return build_psd(spec);
}

// Only the first resource with id 1033 or 1036 counts. A raw-format or truncated first thumbnail
// gives none, even when a good JPEG follows.
TEST(PsdThumbnail, FirstThumbnailResourceDecides) {
  // Length 16 includes the literal's terminating zero byte, so the payload carries an embedded NUL
  // through the reader.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0 jpeg bytes", 16);
  const std::string raw = std::string(200, '\x7F');
  struct Case {
    const char* name;
    std::vector<std::pair<uint16_t, std::string>> resources;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"1036 jpeg", {{1005, "resolution"}, {1036, test::thumbnail_resource(jpeg)}}, jpeg},
      {"1033 jpeg", {{1033, test::thumbnail_resource(jpeg)}}, jpeg},
      {"1033 before 1036 wins", {{1033, test::thumbnail_resource(jpeg + "A")}, {1036, test::thumbnail_resource(jpeg)}},
       jpeg + "A"},
      {"1036 before 1033 wins", {{1036, test::thumbnail_resource(jpeg)}, {1033, test::thumbnail_resource(jpeg + "A")}},
       jpeg},
      {"raw first gives none", {{1036, test::thumbnail_resource(raw, 0)}, {1033, test::thumbnail_resource(jpeg)}},
       std::nullopt},
      {"shorter than its header", {{1036, "tiny"}, {1033, test::thumbnail_resource(jpeg)}}, std::nullopt},
      {"none at all", {{1005, "resolution"}}, std::nullopt},
      {"odd sizes padded", {{1000, "odd"}, {1036, test::thumbnail_resource(jpeg + "B")}}, jpeg + "B"},
  };
  PsdDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same file.
    std::string path = dir.file("t.psd");
    write_bytes(path, rgb_doc(c.resources));
    EXPECT_EQ(read_photoshop_thumbnail_jpeg(path), c.expected);
  }
  // A named resource block (Pascal string with pad) before the thumbnail.
  std::string doc = rgb_doc({});
  // The 1000 block has a name and an odd-sized payload, so the reader must skip the Pascal-string
  // pad and the data pad to reach 1036.
  std::string named = test::resource_block(1000, "x", "ab") + test::resource_block(1036, test::thumbnail_resource(jpeg));
  // Bytes 30..33 hold the resource-section length of a document with no resources: a 26-byte
  // header, then an empty 4-byte colour-mode length. The new big-endian length is written in its
  // low byte only, so the named blocks must stay under 256 bytes.
  std::string spliced = doc.substr(0, 30) + std::string("\0\0\0", 3) + char(named.size()) + named + doc.substr(34);
  EXPECT_EQ(read_photoshop_thumbnail_jpeg_from_memory(spliced), jpeg);
}

TEST(PsdHeader, SignatureAndDimensions) {
  PsdDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    bool signature;
    std::optional<std::pair<int64_t, int64_t>> dims;
  };
  std::string doc = rgb_doc({});
  std::string zero_width = doc;
  // Bytes 18..21 hold the width. Zeroing them keeps the signature valid but gives no dimensions.
  std::memset(zero_width.data() + 18, 0, 4);
  std::string huge = doc;
  // Sets both 32-bit size fields to all ones. They must read as 4294967295 each, not as negative
  // numbers.
  std::memset(huge.data() + 14, 0xFF, 8);
  const Case cases[] = {
      {"document", doc, true, std::pair<int64_t, int64_t>{12, 9}},
      {"zero width", zero_width, true, std::nullopt},
      {"unsigned sizes", huge, true, std::pair<int64_t, int64_t>{4294967295, 4294967295}},
      {"header cut short", doc.substr(0, 20), true, std::nullopt},
      {"three bytes", "8BP", false, std::nullopt},
      {"other file", "\x89PNG\r\n\x1a\n0000000000000000000000", false, std::nullopt},
      {"empty", "", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("h.bin");
    write_bytes(path, c.bytes);
    EXPECT_EQ(has_photoshop_signature(path), c.signature);
    EXPECT_EQ(read_photoshop_dimensions(path), c.dims);
  }
  // A missing file gives false and no dimensions rather than an exception.
  EXPECT_FALSE(has_photoshop_signature(dir.file("missing.psd")));
  EXPECT_FALSE(read_photoshop_dimensions(dir.file("missing.psd")));
}

TEST(PsdComposite, BlankMergedDataIsReportedNotDecoded) {
  PsdDir dir;
  std::string path = dir.file("nocompat.psd");
  // With the version-info flag false, the reader reports NoMergedData instead of decoding a blank
  // composite; the same document with the flag true decodes.
  write_bytes(path, rgb_doc({{1057, test::version_info_resource(false)}}));
  EXPECT_EQ(read_psd_composite(path, 1600).outcome, PsdCompositeOutcome::NoMergedData);
  write_bytes(path, rgb_doc({{1057, test::version_info_resource(true)}}));
  EXPECT_EQ(read_psd_composite(path, 1600).outcome, PsdCompositeOutcome::Ok);
}

// Each damaged or unsupported document must yield its outcome and an empty image.
TEST(PsdComposite, DamagedAndUnsupportedDocumentsGiveReasonsNotCrashes) {
  const std::string doc = rgb_doc({{1005, "resolution"}}, 1);
  const std::string zip = rgb_doc({}, 3);
  // Takes the string by value and writes a big-endian 16-bit value at `at` into that copy.
  auto with_u16 = [](std::string s, size_t at, uint16_t v) {
    s[at] = char(v >> 8);
    s[at + 1] = char(v);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
    PsdCompositeOutcome outcome;
  };
  std::string layer_too_long = doc;
  // Layer section length (after the 12-byte resource section with its block).
  size_t layer_at = 26 + 4 + 4 + test::resource_block(1005, "resolution").size();
  // 0x7F7F7F7F is a length far beyond the end of the file.
  std::memset(layer_too_long.data() + layer_at, 0x7F, 4);
  // Offsets used below: 4 is the version, 12 the channel count, 22 the depth and 24 the colour
  // mode. The compression field follows the 4-byte layer length and the 40 filler bytes.
  // Inconsistent structure is Damaged; well-formed but unhandled values are Unsupported.
  const Case cases[] = {
      {"truncated in the header", doc.substr(0, 24), PsdCompositeOutcome::Damaged},
      {"truncated in resources", doc.substr(0, 40), PsdCompositeOutcome::Damaged},
      {"truncated in pixel data", doc.substr(0, doc.size() - 30), PsdCompositeOutcome::Damaged},
      {"truncated zip stream", zip.substr(0, zip.size() - 20), PsdCompositeOutcome::Damaged},
      {"zip garbage", zip.substr(0, zip.size() - 40) + std::string(40, '\xAB'), PsdCompositeOutcome::Damaged},
      {"layer section longer than file", layer_too_long, PsdCompositeOutcome::Damaged},
      {"no signature", "XXXX" + doc.substr(4), PsdCompositeOutcome::Damaged},
      {"zero channels", with_u16(doc, 12, 0), PsdCompositeOutcome::Damaged},
      {"too few channels for CMYK", with_u16(doc, 24, 4), PsdCompositeOutcome::Damaged},
      {"unknown compression", with_u16(doc, layer_at + 4 + 40, 7), PsdCompositeOutcome::Unsupported},
      {"unknown colour mode", with_u16(doc, 24, 5), PsdCompositeOutcome::Unsupported},
      {"depth 12", with_u16(doc, 22, 12), PsdCompositeOutcome::Unsupported},
      {"version 3", with_u16(doc, 4, 3), PsdCompositeOutcome::Unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PsdCompositeResult r = read_psd_composite_from_memory(c.bytes, 1600);
    EXPECT_EQ(r.outcome, c.outcome) << r.detail;
    EXPECT_TRUE(r.image.empty());
  }
  // A path that cannot be opened is reported as Damaged.
  EXPECT_EQ(read_psd_composite("/nonexistent/x.psd", 100).outcome, PsdCompositeOutcome::Damaged);
}

TEST(LanczosRowReducer, StreamedRowsGiveTheWholePictureResize) {
  // Including the rows at both ends whose windows are clipped, heights that stay, and a
  // reduction to a single pixel.
  Image src(97, 211, 3);
  // Scrambled bytes from a multiplicative hash of the index, so neighbouring samples are
  // unrelated.
  for (size_t i = 0; i < src.pixels.size(); ++i) src.pixels[i] = uint8_t((i * 2654435761u) >> 13);
  // 20×43 reduces both ways; 97×50 keeps the width and 40×211 keeps the height; 1×1 collapses to
  // one pixel; 96×210 drops a single row and column.
  for (auto [w, h] : {std::pair{20, 43}, {97, 50}, {40, 211}, {1, 1}, {96, 210}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    LanczosRowReducer reducer(src.width, src.height, w, h, src.channels);
    for (int y = 0; y < src.height; ++y) reducer.push_row(src.row(y));
    EXPECT_EQ(reducer.take().pixels, resize_lanczos(src, w, h).pixels);
  }
}

// Width 12 is under the 1600 limit, so the picture comes back at its own size with three channels.
TEST(PsdComposite, NarrowDocumentsAreNotEnlarged) {
  std::string doc = rgb_doc({});
  PsdCompositeResult r = read_psd_composite_from_memory(doc, 1600);
  ASSERT_EQ(r.outcome, PsdCompositeOutcome::Ok);
  EXPECT_EQ(r.image.width, 12);
  EXPECT_EQ(r.image.height, 9);
  EXPECT_EQ(r.image.channels, 3);
}

// The fuzzer's minimised corpus replayed in every test build, so the sanitizer builds
// keep checking the inputs that once reached new code in the reader.
TEST(PsdFuzzSeeds, EveryKeptInputEndsInAPictureOrAReason) {
  const fs::path seeds = fs::path(KELO_TEST_DIR) / ".." / "fuzz" / "seeds";
  ASSERT_TRUE(fs::is_directory(seeds));
  int files = 0;
  for (const auto& entry : fs::directory_iterator(seeds)) {
    const std::string data = read_file(entry.path());
    // Return values are ignored on purpose. The test only requires each call to return without a
    // crash or sanitizer report.
    read_photoshop_thumbnail_jpeg_from_memory(data);
    // A maximum width of 48 keeps the decoded pictures small.
    read_psd_composite_from_memory(data, 48);
    ++files;
  }
  // More than 100 files guards against an empty or wrong seed directory passing with nothing
  // checked.
  EXPECT_GT(files, 100);
}

}  // namespace
}  // namespace kelo::analysis

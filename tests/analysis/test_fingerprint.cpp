#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>

#include "analysis/decode.h"
#include "analysis/encode.h"
#include "analysis/fingerprint.h"
#include "analysis/regions.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "picture_fixtures.h"

namespace kelo::analysis {
namespace {

using testing::ScratchDir;

Image filled(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  Image img(w, h, 3);
  for (size_t i = 0; i < img.pixels.size(); i += 3) img.pixels[i] = r, img.pixels[i + 1] = g, img.pixels[i + 2] = b;
  return img;
}

TEST(HashHex, BitZeroIsTheMostSignificant) {
  EXPECT_EQ(hash_to_hex(0x8000000000000001ull), "8000000000000001");
  EXPECT_EQ(hash_to_hex(0), "0000000000000000");
  EXPECT_EQ(hash_to_hex(0xABCDEFull), "0000000000abcdef");
}

TEST(Fingerprint, UniformAndGradientPictures) {
  ImageFeatures uniform = extract_features_from_image(filled(200, 120, 200, 30, 100));
  EXPECT_EQ(uniform.dhash, "0000000000000000");
  EXPECT_EQ(uniform.width, 200);
  EXPECT_EQ(uniform.height, 120);
  ASSERT_EQ(uniform.color.size(), 64u);
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(uniform.color[i], i == 16 * 3 + 4 * 0 + 1 ? 1.0 : 0.0) << i;

  Image ramp(360, 90, 1);  // brighter to the right in every row
  for (int y = 0; y < 90; ++y)
    for (int x = 0; x < 360; ++x) ramp.row(y)[x] = uint8_t(x * 255 / 359);
  EXPECT_EQ(extract_features_from_image(ramp).dhash, "ffffffffffffffff");
}

TEST(Fingerprint, TransparencyCountsAsWhiteAndOrientationTurnsTheSize) {
  Image rgba(160, 100, 4), white = filled(160, 100, 255, 255, 255);
  for (int y = 20; y < 80; ++y)
    for (int x = 30; x < 110; ++x) {
      uint8_t* p = rgba.row(y) + 4 * x;
      p[0] = 20, p[1] = 120, p[2] = 220, p[3] = 255;
      uint8_t* q = white.row(y) + 3 * x;
      q[0] = 20, q[1] = 120, q[2] = 220;
    }
  ImageFeatures a = extract_features_from_image(decode_image_bytes(encode_png(rgba)));
  ImageFeatures b = extract_features_from_image(white);
  EXPECT_EQ(a.phash, b.phash);
  EXPECT_EQ(a.dhash, b.dhash);
  EXPECT_EQ(a.color, b.color);

  Image turned = filled(100, 60, 10, 20, 30);
  turned.orientation = 6;
  ImageFeatures f = extract_features_from_image(turned);
  EXPECT_EQ(f.width, 60);
  EXPECT_EQ(f.height, 100);
}

TEST(FingerprintFromPath, UsesTheInstalledOpenerAndPassesErrorsOn) {
  ScratchDir dir;
  write_file_atomic(dir.file("photo.jpg"), encode_png(filled(64, 32, 0, 0, 255)));  // PNG named .jpg
  EXPECT_EQ(extract_features_from_path(dir.file("photo.jpg")).width, 64);
  EXPECT_THROW(extract_features_from_path(dir.file("missing.png")), FileNotFoundError);

  std::vector<std::pair<std::string, bool>> calls;
  install_image_opener([&](const std::string& path, bool generate) {
    calls.emplace_back(path, generate);
    return filled(8, 8, 1, 2, 3);
  });
  ImageFeatures f = extract_features_from_path(dir.file("design.psd"), false);
  install_image_opener(nullptr);
  EXPECT_EQ(f.width, 8);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::pair<std::string, bool>{dir.file("design.psd"), false}));
  EXPECT_EQ(extract_features_from_path(dir.file("photo.jpg")).width, 64);  // default again
}

// --------------------------------------------------------------------------- the reference

using nlohmann::json;

// One run of the reference over `files`, under an address-space limit: it has no pixel
// limit either, and a hostile header would have it exhaust the machine's memory.
std::optional<std::vector<json>> run_reference(const std::vector<std::string>& files, bool regions) {
  std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -v 6000000; exec \"$0\" \"$@\"", testing::kPython,
                                testing::reference_dir() + "/fingerprint.py"};
  if (regions) argv.push_back("--regions");
  argv.insert(argv.end(), files.begin(), files.end());
  auto r = platform::run_process(argv, {.timeout_sec = 3000, .capture_output = true, .max_output_bytes = 256 << 20});
  if (r.exit_code != 0) return std::nullopt;
  std::vector<json> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

// The reference's records, in batches; a batch the reference dies on is redone file by file
// and the files it cannot get through at all are left out (named in `refused`).
std::vector<json> reference_records(const std::vector<std::string>& files, bool regions,
                                    std::vector<std::string>* refused = nullptr) {
  std::vector<json> out;
  constexpr size_t kBatch = 100;
  for (size_t i = 0; i < files.size(); i += kBatch) {
    std::vector<std::string> batch(files.begin() + long(i), files.begin() + long(std::min(files.size(), i + kBatch)));
    if (auto records = run_reference(batch, regions)) {
      out.insert(out.end(), records->begin(), records->end());
      continue;
    }
    for (const auto& file : batch) {
      if (auto one = run_reference({file}, regions))
        out.insert(out.end(), one->begin(), one->end());
      else if (refused)
        refused->push_back(file);
      else
        ADD_FAILURE() << "the reference failed on " << file;
    }
  }
  return out;
}

// Differences from the reference record, "" when there is none.
std::string compare_features(const json& ref, const ImageFeatures& ours) {
  std::string diff;
  if (ref.contains("width") && ref["width"] != ours.width) diff += " width";
  if (ref.contains("height") && ref["height"] != ours.height) diff += " height";
  if (ref["phash"] != ours.phash) diff += " phash " + ref["phash"].get<std::string>() + "/" + ours.phash;
  if (ref["dhash"] != ours.dhash) diff += " dhash " + ref["dhash"].get<std::string>() + "/" + ours.dhash;
  if (ref["color"].get<std::vector<double>>() != ours.color) diff += " color";
  return diff;
}

std::string compare_with_reference(const json& ref, bool regions) {
  const std::string path = ref["path"];
  try {
    if (!regions) {
      ImageFeatures ours = extract_features_from_path(path);
      if (ref.contains("error")) return " reference failed (" + ref["error"].get<std::string>() + "), we did not";
      return compare_features(ref, ours);
    }
    QueryFeatures q = extract_query_features_from_bytes(read_file(path));
    if (ref.contains("error")) return " reference failed (" + ref["error"].get<std::string>() + "), we did not";
    std::string diff = compare_features(ref, q.features);
    const auto& tiles = ref["regions"];
    if (tiles.size() != q.regions.size()) return diff + " tile count";
    for (size_t i = 0; i < tiles.size(); ++i) {
      const RegionFeatures& t = q.regions[i];
      if (tiles[i]["y"] != t.y || tiles[i]["height"] != t.height || tiles[i]["width"] != t.width)
        diff += " window " + std::to_string(i);
      std::string d = compare_features(tiles[i], t.features);
      if (!d.empty()) diff += " tile " + std::to_string(i) + ":" + d;
    }
    return diff;
  } catch (const std::exception& e) {
    if (ref.contains("error")) return "";  // both refuse the file
    return std::string(" we failed: ") + e.what();
  }
}

TEST(FingerprintOracle, GeneratedPicturesMatchTheReferenceBitForBit) {
  KELO_REQUIRE_PILLOW();
  if (testing::reference_dir().empty()) GTEST_SKIP() << "reference implementation not found";
  ScratchDir dir;
  std::vector<std::string> files;
  for (const auto& name : testing::run_helper({dir.path().string()})) files.push_back(dir.file(name));
  ASSERT_GT(files.size(), 40u);
  // Tall pictures for the tiles: the ratio exactly at the limit, a source wider than the
  // maximum width, and windows one pixel apart.
  for (const auto& name : testing::run_helper({"--tall", dir.path().string()})) files.push_back(dir.file(name));
  for (const json& ref : reference_records(files, true)) {
    SCOPED_TRACE(ref["path"].get<std::string>());
    EXPECT_EQ(compare_with_reference(ref, true), "");
  }
}

// Files of the corpus on which our decoders and the reference's genuinely part ways. All are
// damaged or exotic; a real photo or a tall picture never belongs here.
const std::map<std::string, std::string>& known_decoder_differences() {
  static const std::map<std::string, std::string> known = [] {
    std::map<std::string, std::string> m;
    // GIF: libvips' decoder stops at the first bad code or at a frame outside the screen and
    // says so, or shows the pixels it reached; the reference's decoder reads on with its own
    // recovery, so damaged GIFs decode to different pictures or only for one of the two.
    for (const char* f : {"formats/corrupt/gdk-pixbuf-fail/hang_114.gif", "formats/corrupt/gdk-pixbuf-fail/invalid.4.gif",
                          "formats/corrupt/gdk-pixbuf-fail/overflow-codes-max.gif",
                          "formats/corrupt/gdk-pixbuf-fail/overflow-codes.gif", "formats/corrupt/generated/flower_cut50.gif",
                          "formats/gif/gif-test-suite/image-zero-width.gif", "formats/gif/gif-test-suite/invalid-code.gif",
                          "formats/gif/gif-test-suite/invalid-colors.gif", "formats/gif/gif-test-suite/no-clear-and-eoi.gif",
                          "formats/gif/gif-test-suite/no-eoi.gif", "formats/gif/gif-test-suite/overflow-codes-max.gif",
                          "formats/gif/gif-test-suite/overflow-codes.gif"})
      m[f] = "damaged GIF";
    // TIFF: libtiff reads past these broken tags where the reference refuses the file, and
    // refuses 12-bit samples the reference scales.
    for (const char* f : {"formats/corrupt/checkit-tiff/minimal_tag_points_outside_filesize.tif",
                          "formats/corrupt/checkit-tiff/minimal_tag_with_count_2M.tif",
                          "formats/tiff/checkit-tiff-valid/minimal_valid_12bit.tiff"})
      m[f] = "TIFF tags or depth";
    // JPEG: an arithmetic-coded file the reference decodes to stripes, and a header claiming
    // a huge picture on little data, where the two fill the missing rows differently.
    m["formats/jpeg-variants/generated/bridge_arithmetic.jpg"] = "arithmetic coding";
    m["formats/stress/gdk-pixbuf/large.jpg"] = "rows beyond the data";
    return m;
  }();
  return known;
}

// The real files of a corpus (KELO_CORPUS): every raster file fingerprinted by both, the
// agreement printed. Every file must agree bit for bit except the named decoder differences.
// HEIF/HEIC files are ours alone: the reference cannot decode them.
TEST(FingerprintOracle, CorpusFilesMatchTheReference) {
  const char* corpus = std::getenv("KELO_CORPUS");
  if (!corpus || !*corpus || !std::filesystem::is_directory(corpus)) GTEST_SKIP() << "KELO_CORPUS not set";
  KELO_REQUIRE_PILLOW();
  if (testing::reference_dir().empty()) GTEST_SKIP() << "reference implementation not found";
  std::vector<std::string> whole, tall;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    std::string ext = entry.path().extension().string();
    for (auto& ch : ext) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    static const std::set<std::string> raster{".webp", ".jpeg", ".tif", ".tiff", ".jpg", ".gif", ".bmp", ".png"};
    if (!raster.count(ext)) continue;
    const std::string rel = std::filesystem::relative(entry.path(), corpus).string();
    if (rel.rfind("design/", 0) == 0) continue;
    (rel.rfind("tall/", 0) == 0 ? tall : whole).push_back(entry.path().string());
  }
  std::sort(whole.begin(), whole.end());
  std::sort(tall.begin(), tall.end());
  size_t total = 0, agree = 0;
  std::map<std::string, std::pair<size_t, size_t>> by_group;  // top folder: agree, total
  std::vector<std::string> refused;
  for (bool regions : {false, true}) {
    for (const json& ref : reference_records(regions ? tall : whole, regions, &refused)) {
      const std::string path = ref["path"];
      const std::string rel = std::filesystem::relative(path, corpus).string();
      const std::string group = rel.substr(0, rel.find('/', rel.find('/') + 1));
      std::string diff = compare_with_reference(ref, regions);
      ++total;
      ++by_group[group].second;
      if (diff.empty()) {
        ++agree;
        ++by_group[group].first;
      } else {
        std::printf("differs: %s:%s\n", rel.c_str(), diff.c_str());
        EXPECT_TRUE(known_decoder_differences().count(rel)) << rel << ":" << diff;
      }
    }
  }
  for (const auto& file : refused) std::printf("the reference cannot fingerprint %s\n", file.c_str());
  for (const auto& [group, counts] : by_group)
    std::printf("%-40s %zu / %zu\n", group.c_str(), counts.first, counts.second);
  std::printf("agreement with the reference: %zu / %zu files (%.1f %%)\n", agree, total,
              total ? 100.0 * double(agree) / double(total) : 0.0);
  EXPECT_GT(total, 0u);
}

}  // namespace
}  // namespace kelo::analysis

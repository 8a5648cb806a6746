/*
 * Tests prepare_index_item, which decides per file whether to index, skip, refill region tiles or
 * delete, and produces whole-image features, region tiles and a thumbnail from one decode. They
 * also test may_need_region_index, which decides from a Photoshop header or from the stored record
 * whether a file might need region tiles. Fixture gives each test a temporary folder with a scoped
 * data directory. Its helpers stat files through real_file_env, so thumbnail paths and existing
 * records carry the file's current size and mtime. Each call's ExistingRecords and
 * ExistingRegionCounts maps steer the decision.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "analysis/encode.h"
#include "analysis/fingerprint.h"
#include "analysis/regions.h"
#include "cache/cache_files.h"
#include "core/data_dir.h"
#include "core/fs_util.h"
#include "core/settings.h"
#include "fixtures.h"
#include "indexing/prepare.h"

namespace kelo::indexing {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Builds an RGB image whose pixels depend on position and seed, so different seeds fingerprint
// differently, then writes it as PNG bytes; with seed 7 the red channel at x = 0 is 7*31 = 217.
void write_png(const fs::path& p, int width, int height, int seed) {
  analysis::Image img(width, height, 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* px = img.row(y) + size_t(x) * 3;
      px[0] = uint8_t((x + seed * 31) & 255);
      // Green changes only every third row, which gives tall images vertical structure for the
      // region tiles to tell apart.
      px[1] = uint8_t((y / 3 + seed) & 255);
      px[2] = uint8_t((x * y + seed) & 255);
    }
  write_text(p, analysis::encode_png(img));
}

struct Fixture {
  // tmp is declared first, so it exists before data takes a path under it and is destroyed after
  // the data directory scope ends.
  TempDir tmp;
  ScopedDataDir data{tmp / "data"};
  FileStatus status(const fs::path& p) { return real_file_env()->stat(p.string()); }
  // The thumbnail path is derived from the file's size and mtime, so it moves whenever either one
  // changes.
  std::string thumb(const fs::path& p) {
    FileStatus st = status(p);
    return cache::thumbnail_path(p.string(), st.size, st.mtime_ns);
  }
  // Width and height come from the caller and must be the file's real dimensions for the stored
  // tile count to be judged against the right size.
  index_store::ExistingImageRecord record_of(const fs::path& p, int w, int h) {
    FileStatus st = status(p);
    return {st.size, st.mtime_ns, w, h};
  }
};

// Assumes prioritized_index_items returns at least one item for a single path.
IndexItem item_for(const fs::path& p) { return prioritized_index_items({p.string()})[0]; }

// A 500x2600 image is prepared once; its features, tiles and thumbnail must equal what the
// separate path-based extractors and the standalone thumbnail function produce.
TEST(PrepareIndexItem, DecodesOnceWithResultsEqualToSeparateOpenings) {
  Fixture f;
  fs::path tall = f.tmp / "lib/tall.png";
  write_png(tall, 500, 2600, 7);
  PreparedResult r = prepare_index_item(item_for(tall), {}, {});
  ASSERT_FALSE(r.error) << r.error->message;
  EXPECT_EQ(r.action, "index");
  EXPECT_TRUE(r.thumb && r.thumb_ok);
  EXPECT_FALSE(r.preview_ok);
  ASSERT_TRUE(r.features && r.stat);
  analysis::ImageFeatures separate = analysis::extract_features_from_path(tall.string());
  EXPECT_EQ(r.features->phash, separate.phash);
  EXPECT_EQ(r.features->dhash, separate.dhash);
  EXPECT_EQ(r.features->color, separate.color);
  auto tiles = analysis::extract_region_features_from_path(tall.string());
  ASSERT_EQ(r.regions.size(), tiles.size());
  ASSERT_FALSE(tiles.empty());
  for (size_t i = 0; i < tiles.size(); ++i) {
    EXPECT_EQ(r.regions[i].y, tiles[i].y);
    EXPECT_EQ(r.regions[i].height, tiles[i].height);
    EXPECT_EQ(r.regions[i].features.phash, tiles[i].features.phash);
    EXPECT_EQ(r.regions[i].features.color, tiles[i].features.color);
  }
  // The thumbnail made during preparation is kept, deleted and then regenerated from the same size
  // and mtime, so byte equality shows both routes write the same file.
  std::string made = read_file(f.thumb(tall));
  fs::remove(f.thumb(tall));
  FileStatus st = f.status(tall);
  EXPECT_TRUE(cache::ensure_cached_thumbnail_values(tall.string(), st.size, st.mtime_ns));
  EXPECT_EQ(read_file(f.thumb(tall)), made);
}

TEST(PrepareIndexItem, DecidesPerFileWhatToDo) {
  Fixture f;
  fs::path plain = f.tmp / "lib/plain.png", tall = f.tmp / "lib/tall.png";
  write_png(plain, 60, 40, 1);
  write_png(tall, 400, 2200, 2);
  const long tall_tiles = analysis::expected_region_tile_count(400, 2200);
  // The later case lowers the stored count to 2, which is below these 4 tiles.
  ASSERT_EQ(tall_tiles, 4);

  // Unchanged with its thumbnail in place: nothing is opened.
  ExistingRecords existing{{plain.string(), f.record_of(plain, 60, 40)}, {tall.string(), f.record_of(tall, 400, 2200)}};
  ExistingRegionCounts counts{{tall.string(), tall_tiles}};
  // A first call without records creates the thumbnail, so the next call finds it in place.
  ASSERT_FALSE(prepare_index_item(item_for(plain), {}, {}).error);
  PreparedResult skip = prepare_index_item(item_for(plain), existing, counts);
  EXPECT_EQ(skip.action, "skip");
  EXPECT_FALSE(skip.thumb);
  // thumb is false because nothing was written, while thumb_ok is true because a thumbnail already
  // exists.
  EXPECT_TRUE(skip.thumb_ok);

  // Its thumbnail deleted: made again, still "skip".
  fs::remove(f.thumb(plain));
  PreparedResult rethumb = prepare_index_item(item_for(plain), existing, counts);
  EXPECT_EQ(rethumb.action, "skip");
  EXPECT_TRUE(rethumb.thumb);

  // A tall file with all its tiles is not opened: damage the bytes but keep size and time.
  ASSERT_FALSE(prepare_index_item(item_for(tall), {}, {}).error);
  FileStatus before = f.status(tall);
  std::string bytes = read_file(tall);
  // Same-length junk keeps the size; the mtime is then restored by splitting the nanoseconds, so
  // 1500000000123 ns becomes {1500 s, 123 ns}. A skip without error shows that the bytes were
  // never decoded.
  write_text(tall, std::string(bytes.size(), 'x'));
  struct timespec times[2] = {{before.mtime_ns / 1000000000, before.mtime_ns % 1000000000},
                              {before.mtime_ns / 1000000000, before.mtime_ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, tall.c_str(), times, 0), 0);
  PreparedResult whole = prepare_index_item(item_for(tall), existing, counts);
  EXPECT_FALSE(whole.error);
  EXPECT_EQ(whole.action, "skip");
  // The real bytes and the same times are restored, so later cases decode a valid file whose stat
  // still matches the record.
  write_text(tall, bytes);
  ASSERT_EQ(::utimensat(AT_FDCWD, tall.c_str(), times, 0), 0);

  // Fewer tiles than its size calls for: only the tiles.
  counts[tall.string()] = 2;
  PreparedResult regions = prepare_index_item(item_for(tall), existing, counts);
  EXPECT_EQ(regions.action, "regions");
  // All 4 tiles the size calls for are rebuilt, not just the 2 that are missing, and no
  // whole-image features are computed.
  EXPECT_EQ(long(regions.regions.size()), tall_tiles);
  EXPECT_FALSE(regions.features);

  // Changed size or time: a new fingerprint.
  existing[plain.string()].mtime_ns += 1;
  // A 1 ns mismatch with the stored mtime is enough to force a full index.
  EXPECT_EQ(prepare_index_item(item_for(plain), existing, counts).action, "index");

  // An empty Photoshop document is dropped without a thumbnail attempt.
  fs::path empty_psd = f.tmp / "lib/empty.psd";
  write_text(empty_psd, "");
  PreparedResult dropped = prepare_index_item(item_for(empty_psd), {}, {});
  EXPECT_EQ(dropped.action, "delete");
  EXPECT_FALSE(dropped.thumb_ok);
  EXPECT_FALSE(dropped.error);

  // A file gone since the scan carries the system's not-found failure.
  PreparedResult gone = prepare_index_item(item_for(f.tmp / "lib/gone.jpg"), {}, {});
  ASSERT_TRUE(gone.error);
  EXPECT_EQ(gone.error->type, "FileNotFoundError");
}

// The cache directory is set to a regular file, so writing the thumbnail fails; the action stays
// "index" but the result carries the error.
TEST(PrepareIndexItem, AThumbnailThatCannotBeWrittenFailsTheWholeFile) {
  Fixture f;
  fs::path plain = f.tmp / "lib/plain.png";
  write_png(plain, 60, 40, 1);
  // The cache root is a file, so no thumbnail folder can be made under it.
  write_text(f.tmp / "blocked", "x");
  Settings s = settings();
  s.image_search_cache_dir = (f.tmp / "blocked").string();
  ScopedSettings scoped(s);
  PreparedResult r = prepare_index_item(item_for(plain), {}, {});
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.thumb_ok);
  EXPECT_EQ(r.action, "index");
}

// A Photoshop header: signature, version, reserved, channels, height, width, depth, mode.
std::string psd_header(uint32_t width, uint32_t height, uint16_t version = 1) {
  // The fields that follow are written in header order, so height comes before width; the full
  // header is 4+2+6+2+4+4+2+2 = 26 bytes.
  std::string h = "8BPS";
  // Appends v in big-endian order, most significant byte first; be(6000, 4) appends 00 00 17 70.
  auto be = [&h](uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) h.push_back(char((v >> (8 * i)) & 0xff));
  };
  // The tests pass version 1 for .psd files and 2 for .psb files.
  be(version, 2);
  h.append(6, '\0');
  be(3, 2);
  be(height, 4);
  be(width, 4);
  be(8, 2);
  be(3, 2);
  return h;
}

// For .psd and .psb files the header alone decides, even against a stored record. A missing file
// or an unreadable header gives false. For other extensions the stored record decides: x.ai does
// not exist, yet it gives true from the tall record.
TEST(MayNeedRegionIndex, PhotoshopHeaderDecidesOtherFilesTheirRecord) {
  TempDir tmp;
  write_text(tmp / "tall.psd", psd_header(1000, 6000));
  write_text(tmp / "wide.psd", psd_header(6000, 1000));
  write_text(tmp / "tall.psb", psd_header(1000, 250000, 2));
  // Keeping 20 of the 26 bytes cuts the header inside the width field, which starts at byte 18.
  write_text(tmp / "cut.psd", psd_header(1000, 6000).substr(0, 20));
  // These bytes are not an image, so a true result with the tall record shows that the file is
  // never opened.
  write_text(tmp / "tall.png", "not decoded here");
  index_store::ExistingImageRecord tall_record, wide_record;
  tall_record.width = 1000, tall_record.height = 6000;
  wide_record.width = 6000, wide_record.height = 1000;
  const struct {
    std::string name;
    std::optional<index_store::ExistingImageRecord> record;
    bool expected;
  } cases[] = {
      {"tall.psd", std::nullopt, true},
      {"tall.psb", std::nullopt, true},
      {"wide.psd", tall_record, false},    // the header wins over a stale record
      {"cut.psd", tall_record, false},     // unreadable header: never tiles
      {"missing.psd", tall_record, false},
      {"tall.png", tall_record, true},
      {"tall.png", wide_record, false},
      {"tall.png", std::nullopt, false},   // not yet indexed
      {"x.ai", tall_record, true},
  };
  // The case name is printed with each failure because the same file name appears in several
  // cases.
  for (const auto& c : cases)
    EXPECT_EQ(may_need_region_index((tmp / c.name).string(), c.record), c.expected) << c.name;
}

}  // namespace
}  // namespace kelo::indexing

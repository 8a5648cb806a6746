// Thumbnail files: their size and format, what counts as an existing thumbnail, failures
// that leave nothing behind, concurrent writers of one thumbnail and a clean racing writers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "analysis/decode.h"
#include "analysis/encode.h"
#include "cache/cache_clean.h"
#include "cache/cache_files.h"
#include "cache_test_util.h"
#include "core/errors.h"
#include "core/fs_util.h"

namespace kelo::cache {
namespace {

using testing::FakeCacheState;
using testing::ScopedCacheState;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// The cases imply a 420 by 360 box: 1000x500 scales by min(420/1000, 360/500) = 0.42 to 420x210,
// and 4000x3000 scales by 0.105 to 420x315. 421x360 loses a row to 359 because 360*420/421 is
// about 359.1. Pictures already inside the box keep their size, and a 5000-pixel strip keeps one
// pixel across.
TEST(Thumbnail, FitsTheBoxKeepingTheAspect) {
  struct Case {
    int width, height, out_width, out_height;
  };
  const Case cases[] = {
      {1000, 500, 420, 210},  {500, 2000, 90, 360}, {300, 200, 300, 200},  // never enlarged
      {420, 360, 420, 360},   {421, 360, 420, 359}, {5000, 1, 420, 1},     // at least one pixel
      {1, 5000, 1, 360},      {4000, 3000, 420, 315},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thumbnail_size(c.width, c.height), std::make_pair(c.out_width, c.out_height))
        << c.width << "x" << c.height;
  }
}

// A library folder with one real picture and a state that routes it to a local cache root.
struct Library {
  // Declared first so it is destroyed last, after the scoped state below has been undone.
  TempDir dir;
  std::shared_ptr<FakeCacheState> state = std::make_shared<FakeCacheState>();
  // Installs the fake state for this object's lifetime, so the cache calls in each test resolve
  // their roots through it.
  ScopedCacheState scoped{state};
  std::string picture;
  std::int64_t size = 0, mtime = 0;

  Library(int width = 1000, int height = 500) {
    state->local_root = dir.str("cache");
    state->cloud_root = dir.str("cloud-cache");
    analysis::Image img(width, height, 4);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        uint8_t* p = img.row(y) + x * 4;
        // Red rises along x and green down y, so the picture is not flat. The first ten columns
        // are fully transparent, which the three-channel thumbnail has to flatten.
        p[0] = uint8_t(x * 255 / width), p[1] = uint8_t(y * 255 / height), p[2] = 90, p[3] = x < 10 ? 0 : 255;
      }
    // A non-ASCII folder and a space in the file name go into the thumbnail key.
    picture = dir.str("图库/海报 1.png");
    write_text(picture, analysis::encode_png(img));
    struct stat st {};
    ::stat(picture.c_str(), &st);
    // Size and nanosecond mtime are taken from the written file, so thumb() and the calls under
    // test name the same thumbnail that a real stat would.
    size = st.st_size;
    mtime = stat_mtime_ns(st);
  }
  std::string thumb() const { return thumbnail_path(picture, size, mtime); }
  // Every entry in the thumbs folder whose name marks a temporary file.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error_code overload, a thumbs folder that does not exist yet gives no entries
    // instead of throwing.
    for (const auto& e : fs::directory_iterator(dir.path() / "cache/thumbs", ec)) {
      std::string name = e.path().filename().string();
      // rfind at position 0 is a starts-with test. The size check guards the substr and ignores a
      // name that is only ".tmp".
      if (name.rfind(".tmp-", 0) == 0 || (name.size() > 4 && name.substr(name.size() - 4) == ".tmp")) out.push_back(name);
    }
    return out;
  }
};

TEST(Thumbnail, IsAnRgbJpegUnderTheFilesCacheName) {
  Library lib;
  // true means this call wrote the thumbnail.
  EXPECT_TRUE(ensure_cached_thumbnail_values(lib.picture, lib.size, lib.mtime));
  EXPECT_EQ(lib.thumb(), lib.dir.str("cache/thumbs/" + thumbnail_name(lib.picture, lib.size, lib.mtime)));
  std::string bytes = read_file(lib.thumb());
  ASSERT_GE(bytes.size(), 3u);
  // The first three bytes must match the expected file signature before the full decode.
  EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF");
  analysis::Image thumb = analysis::decode_image_file(lib.thumb());
  EXPECT_EQ(thumb.width, 420);
  // 1000x500 fitted into the box gives 420x210, as in the first size case.
  EXPECT_EQ(thumb.height, 210);
  EXPECT_EQ(thumb.channels, 3);
  // The transparent left edge was flattened onto white.
  EXPECT_GT(thumb.row(100)[0], 230);
  // The fake state's counter rises once for each thumbnail written.
  EXPECT_EQ(lib.state->thumbs_noted, 1);

  // A second request finds the file, writes nothing and reports false. The stat overload and
  // generate_thumbnail agree with it, and the counter stays at 1.
  EXPECT_FALSE(ensure_cached_thumbnail_values(lib.picture, lib.size, lib.mtime));  // exists now
  struct stat st {};
  ::stat(lib.picture.c_str(), &st);
  EXPECT_FALSE(ensure_cached_thumbnail(lib.picture, st));
  EXPECT_EQ(generate_thumbnail(lib.picture, lib.size, lib.mtime), lib.thumb());
  EXPECT_EQ(lib.state->thumbs_noted, 1);
  EXPECT_TRUE(lib.temp_files().empty());
}

TEST(Thumbnail, ZeroByteFileCountsAsAbsentButIsServedOnDemand) {
  Library lib;
  // An empty file sits at the exact thumbnail path.
  write_text(lib.thumb(), "");
  EXPECT_EQ(generate_thumbnail(lib.picture, lib.size, lib.mtime), lib.thumb());
  EXPECT_EQ(fs::file_size(lib.thumb()), 0u);  // served as it is
  // ensure treats the empty file as absent, rewrites it and reports true.
  EXPECT_TRUE(ensure_cached_thumbnail_values(lib.picture, lib.size, lib.mtime));
  EXPECT_GT(fs::file_size(lib.thumb()), 0u);
  fs::remove(lib.thumb());
  EXPECT_EQ(generate_thumbnail(lib.picture, lib.size, lib.mtime), lib.thumb());  // made when missing
  EXPECT_GT(fs::file_size(lib.thumb()), 0u);
}

TEST(Thumbnail, FailureLeavesNoFileBehind) {
  Library lib;
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"damaged.jpg", "not a picture at all"},
      {"truncated-header.png", std::string("\x89PNG\r\n\x1a\n", 8)},
      {"empty.jpg", ""},
  };
  for (const Case& c : cases) {
    std::string path = lib.dir.str(std::string("图库/") + c.name);
    write_text(path, c.content);
    // Size 1 and mtime 0 are arbitrary key values. Both entry points throw Error for each bad
    // content, and no file remains at that key's path.
    EXPECT_THROW(ensure_cached_thumbnail_values(path, 1, 0), Error) << c.name;
    EXPECT_THROW(generate_thumbnail(path, 1, 0), Error) << c.name;
    EXPECT_FALSE(fs::exists(thumbnail_path(path, 1, 0))) << c.name;
  }
  // A path that does not exist raises the narrower FileNotFoundError.
  EXPECT_THROW(ensure_cached_thumbnail_values(lib.dir.str("图库/missing.jpg"), 1, 0), FileNotFoundError);
  EXPECT_TRUE(lib.temp_files().empty());
  // No failed attempt was counted as a written thumbnail.
  EXPECT_EQ(lib.state->thumbs_noted, 0);
}

TEST(Thumbnail, ConcurrentWritersOfOneFileAllSucceed) {
  Library lib;
  constexpr int kWriters = 8;
  std::atomic<int> made{0}, failed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&] {
      while (!go) std::this_thread::yield();
      try {
        // More than one writer may report true; the test only asks for at least one and for the
        // count to match the state's counter.
        if (ensure_cached_thumbnail_values(lib.picture, lib.size, lib.mtime)) ++made;
      } catch (...) {
        ++failed;
      }
    });
  }
  go = true;
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GE(made, 1);
  // Each true return matches exactly one note on the state.
  EXPECT_EQ(lib.state->thumbs_noted, made.load());
  analysis::Image thumb = analysis::decode_image_file(lib.thumb());
  EXPECT_EQ(thumb.width, 420);
  EXPECT_TRUE(lib.temp_files().empty());
  // However many writers reported true, the folder holds exactly one file.
  EXPECT_EQ(std::distance(fs::directory_iterator(lib.dir.path() / "cache/thumbs"), fs::directory_iterator()), 1);
}

TEST(Thumbnail, CleanRacingWritersNeverBreaksAWrite) {
  Library lib(600, 400);
  // The writer makes thumbnails of successive versions of the file while cleans that
  // expect none of them run back to back, as when an index run and a clean overlap.
  std::atomic<bool> writing{true};
  // Sum of the files that each clean reports removing.
  std::atomic<long long> cleaned{0};
  std::thread cleaner([&] {
    while (writing) cleaned += sync_preview_cache({}, {}).files;
  });
  int failures = 0;
  std::string first_error;
  // Each version moves mtime by 10^9 ns, one second, so every call uses a different key. Each call
  // should therefore write and return true even after the cleaner removed the previous thumbnail.
  for (int version = 0; version < 40; ++version) {
    try {
      EXPECT_TRUE(ensure_cached_thumbnail_values(lib.picture, lib.size, lib.mtime + version * 1000000000LL));
    } catch (const std::exception& e) {
      // Only the first error message is kept, for the final report.
      if (failures++ == 0) first_error = e.what();
    }
  }
  writing = false;
  cleaner.join();
  // A failure here means a clean broke a write that was in progress.
  EXPECT_EQ(failures, 0) << first_error;
  EXPECT_GT(cleaned, 0);  // the clean did run and remove finished thumbnails meanwhile
  EXPECT_TRUE(lib.temp_files().empty());
}

}  // namespace
}  // namespace kelo::cache

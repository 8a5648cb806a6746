// Thumbnails of real files from the corpus (KELO_CORPUS): upright whatever the EXIF
// orientation, and damaged files fail with an error that leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <iostream>

#include "analysis/decode.h"
#include "cache/cache_files.h"
#include "cache_test_util.h"
#include "core/errors.h"

namespace kelo::cache {
namespace {

using testing::FakeCacheState;
using testing::ScopedCacheState;
using testing::TempDir;
namespace fs = std::filesystem;

fs::path corpus_dir() {
  const char* dir = std::getenv("KELO_CORPUS");
  return dir && *dir && fs::is_directory(dir) ? fs::path(dir) : fs::path();
}

// Makes the thumbnail of `file` into the state's local root; returns the thumbnail path.
std::string make_thumbnail(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "";
  ensure_cached_thumbnail(file.string(), st);
  return thumbnail_path(file.string(), st.st_size, stat_mtime_ns(st));
}

TEST(ThumbnailCorpus, EveryOrientationGivesTheUprightPicture) {
  fs::path corpus = corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "KELO_CORPUS not set";
  fs::path dir = corpus / "formats/exif-orientation/exif-orientation-examples";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no orientation examples";
  TempDir cache;
  auto state = std::make_shared<FakeCacheState>();
  state->local_root = cache.str();
  ScopedCacheState scoped(state);
  for (const char* kind : {"Landscape", "Portrait"}) {
    analysis::Image upright = analysis::decode_image_file(make_thumbnail(dir / (std::string(kind) + "_1.jpg")));
    EXPECT_LE(upright.width, THUMBNAIL_MAX_WIDTH);
    EXPECT_LE(upright.height, THUMBNAIL_MAX_HEIGHT);
    EXPECT_EQ(upright.width > upright.height, std::string(kind) == "Landscape");
    for (int orientation = 2; orientation <= 8; ++orientation) {
      std::string name = std::string(kind) + "_" + std::to_string(orientation) + ".jpg";
      analysis::Image thumb = analysis::decode_image_file(make_thumbnail(dir / name));
      EXPECT_EQ(thumb.width, upright.width) << name;
      EXPECT_EQ(thumb.height, upright.height) << name;
    }
  }
}

TEST(ThumbnailCorpus, DamagedFilesFailCleanly) {
  fs::path corpus = corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "KELO_CORPUS not set";
  // Truncated, empty and malformed files of every format. (The corpus's decompression
  // bombs, which claim billions of pixels, belong to the decoder's own tests.)
  std::vector<fs::path> files;
  for (const char* sub : {"generated", "gdk-pixbuf", "heic-truncated", "checkit-tiff"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(corpus / "formats/corrupt" / sub, ec))
      if (entry.is_regular_file()) files.push_back(entry.path());
  }
  if (files.empty()) GTEST_SKIP() << "no damaged files";
  TempDir cache;
  auto state = std::make_shared<FakeCacheState>();
  state->local_root = cache.str();
  ScopedCacheState scoped(state);
  int made = 0, refused = 0;
  for (const fs::path& file : files) {
    try {
      std::string thumb = make_thumbnail(file);
      // What decodes at all (truncated files give their rows) makes a real thumbnail.
      analysis::Image img = analysis::decode_image_file(thumb);
      EXPECT_LE(img.width, THUMBNAIL_MAX_WIDTH) << file;
      EXPECT_LE(img.height, THUMBNAIL_MAX_HEIGHT) << file;
      ++made;
    } catch (const Error&) {
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
  // Nothing half-written or empty is left in the thumbnail folder.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(cache.path() / "thumbs", ec)) {
    std::string name = e.path().filename().string();
    EXPECT_NE(name.rfind(".tmp-", 0), 0u) << name;
    EXPECT_GT(fs::file_size(e.path()), 0u) << name;
  }
  std::cout << "damaged files: " << made << " thumbnails, " << refused << " refused\n";
}

}  // namespace
}  // namespace kelo::cache

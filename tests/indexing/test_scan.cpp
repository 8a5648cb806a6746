/*
 * Tests the library scan. keep_scan_dir decides which folders are skipped.
 * scan_image_paths_and_dirs_for_roots walks the roots with a given number of workers and returns
 * image paths, per-root counts and folder mtime records. It also marks a root unreliable when a
 * listing fails, and abandons the scan when a listing stalls or the stop test fires. Further tests
 * cover the configured cache roots, whose normalized list is cached, and the folder snapshot that
 * write_dir_cache stores and read_dir_cache returns.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "cache/cache_roots.h"
#include "core/settings.h"
#include "fixtures.h"
#include "indexing/scan.h"

namespace kelo::indexing {
namespace {

namespace fs = std::filesystem;
using testing::FaultyEnv;
using testing::TempDir;
using testing::write_text;

// Strips the temporary prefix and its separating slash while keeping the scan's order. The
// expected lists are in case-insensitive path order, so a.png comes before B.JPG and dead/ before
// good/, whatever order the roots are given in.
std::vector<std::string> rel_paths(const ScanResult& r, const TempDir& t) {
  std::vector<std::string> out;
  for (const auto& p : r.image_paths) out.push_back(p.substr(t.str().size() + 1));
  return out;
}

// A thumbs folder is skipped only when a Previews sibling is passed with it. Without a sibling
// list, a null pointer is passed and thumbs is kept.
TEST(KeepScanDir, FollowsTheSkipRules) {
  struct Case {
    std::string name;
    std::vector<std::string> siblings;
    bool with_siblings;
    bool keep;
  };
  const Case cases[] = {
      {".git", {}, false, false},
      {cache::CACHE_FOLDER_NAME, {}, false, false},
      {"$RECYCLE.BIN", {}, false, false},
      {"System Volume Information", {}, false, false},
      {"Found.000", {}, false, false},
      {"thumbs", {"thumbs", "Previews"}, true, false},
      {"Previews", {"thumbs", "Previews"}, true, false},
      {"thumbs", {"thumbs", "other"}, true, true},
      {"thumbs", {}, false, true},
      {"凯洛预览图缓存", {}, false, false},
      {"预览", {}, false, true},
      {"设计稿", {}, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keep_scan_dir("/lib", c.name, c.with_siblings ? &c.siblings : nullptr), c.keep) << c.name;
  }
}

// Hidden entries, non-image or extensionless files, recycle and cache folders are skipped. A file
// symlink to a picture is kept, and directory symlinks are not followed, even when they are named
// like an image.
TEST(LibraryScan, CollectsImagesAndFolderTimesUnderTheSkipRules) {
  TempDir t;
  write_text(t / "lib/B.JPG", "x");
  write_text(t / "lib/a.png", "x");
  write_text(t / "lib/notes.txt", "x");
  write_text(t / "lib/.hidden.jpg", "x");
  write_text(t / "lib/.hiddendir/x.jpg", "x");
  write_text(t / "lib/sub/c.psd", "x");
  write_text(t / "lib/sub/noext", "x");
  // cache/ holds both managed folders, so both are skipped, yet cache itself is recorded as a
  // folder.
  write_text(t / "lib/cache/thumbs/t.jpg", "x");     // a cache root: both managed folders
  write_text(t / "lib/cache/previews/p.png", "x");
  write_text(t / "lib/onlythumbs/thumbs/keep.jpg", "x");  // a library folder named thumbs
  write_text(t / "lib/$Recycle.Bin/r.jpg", "x");
  write_text(t / "lib/凯洛预览缓存/z.jpg", "x");
  fs::create_directories(t / "empty");
  fs::create_symlink(t / "lib/a.png", t / "lib/link.jpg");
  fs::create_directories(t / "target");
  write_text(t / "target/inside.jpg", "x");
  fs::create_directory_symlink(t / "target", t / "lib/dirlink.jpg");
  fs::create_directory_symlink(t / "target", t / "lib/dirlink");

  ScanResult r = scan_image_paths_and_dirs_for_roots({t.str() + "/lib", t.str() + "/empty"}, nullptr, nullptr, 3);
  EXPECT_EQ(rel_paths(r, t), (std::vector<std::string>{"lib/a.png", "lib/B.JPG", "lib/link.jpg",
                                                       "lib/onlythumbs/thumbs/keep.jpg", "lib/sub/c.psd"}));
  // a.png, B.JPG, link.jpg, keep.jpg and c.psd make 5; the empty root is still reported with 0.
  EXPECT_EQ(r.found_per_root.at(t.str() + "/lib"), 5);
  EXPECT_EQ(r.found_per_root.at(t.str() + "/empty"), 0);
  EXPECT_TRUE(r.unreliable_roots.empty());
  EXPECT_FALSE(r.stalled);
  std::set<std::string> dirs;
  for (const auto& [d, mtime] : r.dir_records) {
    dirs.insert(fs::relative(d, t.path()).string());
    // Each folder record carries the folder's own mtime as stat reports it.
    EXPECT_EQ(mtime, real_file_env()->stat(d).mtime_ns);
  }
  EXPECT_EQ(dirs, (std::set<std::string>{"lib", "empty", "lib/sub", "lib/cache", "lib/onlythumbs",
                                         "lib/onlythumbs/thumbs"}));
}

// A failed listing marks its root unreliable. A failed folder stat loses only that folder's record
// and its own files, and its subfolders are still walked.
TEST(LibraryScan, AnUnreadableFolderMakesOnlyItsRootUnreliable) {
  TempDir t;
  write_text(t / "a/1.jpg", "x");
  write_text(t / "a/deep/er/2.jpg", "x");
  write_text(t / "a/deep/er/locked/3.jpg", "x");
  write_text(t / "b/4.jpg", "x");
  write_text(t / "b/nostat/5.jpg", "x");
  write_text(t / "b/nostat/kid/6.jpg", "x");
  auto env = std::make_shared<FaultyEnv>();
  env->fail_list.insert(t.str() + "/a/deep/er/locked");
  env->fail_stat.insert(t.str() + "/b/nostat");
  ScopedFileEnv scoped(env);
  ScanResult r = scan_image_paths_and_dirs_for_roots({t.str() + "/a", t.str() + "/b"}, nullptr, nullptr, 4);
  EXPECT_EQ(r.unreliable_roots, (std::set<std::string>{t.str() + "/a"}));
  // The folder without a readable time gives no record and no files, but its subfolders are walked.
  EXPECT_EQ(rel_paths(r, t), (std::vector<std::string>{"a/1.jpg", "a/deep/er/2.jpg", "b/4.jpg", "b/nostat/kid/6.jpg"}));
  for (const auto& [d, m] : r.dir_records) EXPECT_NE(d, t.str() + "/b/nostat");
  // a/1.jpg and a/deep/er/2.jpg count for a; 4.jpg and kid/6.jpg count for b.
  EXPECT_EQ(r.found_per_root.at(t.str() + "/a"), 2);
  EXPECT_EQ(r.found_per_root.at(t.str() + "/b"), 2);
}

TEST(LibraryScan, NestedRootsCollectEachFileOnce) {
  TempDir t;
  write_text(t / "outer/x.jpg", "x");
  write_text(t / "outer/inner/y.jpg", "x");
  write_text(t / "outer/inner/deeper/z.jpg", "x");
  // Runs with 1 and 4 workers; in both cases the two nested roots share the three files between
  // them, with none counted twice.
  for (int workers : {1, 4}) {
    ScanResult r = scan_image_paths_and_dirs_for_roots({t.str() + "/outer", t.str() + "/outer/inner"}, nullptr, nullptr,
                                                       workers);
    EXPECT_EQ(r.image_paths.size(), 3u);
    EXPECT_EQ(r.found_per_root.at(t.str() + "/outer") + r.found_per_root.at(t.str() + "/outer/inner"), 3);
    EXPECT_TRUE(r.unreliable_roots.empty());
  }
}

// 60 folders under one root: progress must include folder counts 1, 25 and 50, and each report's
// single per-root count must equal its image total.
TEST(LibraryScan, ReportsProgressForTheFirstAndEveryTwentyFifthFolder) {
  TempDir t;
  for (int i = 0; i < 60; ++i) write_text(t / ("lib/d" + std::to_string(i) + "/f.jpg"), "x");
  // Progress can arrive from worker threads, so seen is filled under a lock.
  std::mutex m;
  std::vector<ScanProgress> seen;
  ScanResult r = scan_image_paths_and_dirs_for_roots(
      {t.str() + "/lib"},
      [&](const ScanProgress& p) {
        std::lock_guard lock(m);
        seen.push_back(p);
      },
      nullptr, 2);
  EXPECT_EQ(r.image_paths.size(), 60u);
  std::set<long> counts;
  for (const auto& p : seen) {
    counts.insert(p.dirs_scanned);
    EXPECT_EQ(p.root_index, 1);
    EXPECT_EQ(p.root_total, 1);
    EXPECT_EQ(p.root_path, t.str() + "/lib");
    ASSERT_EQ(p.per_root_found.size(), 1u);
    EXPECT_EQ(p.per_root_found[0].second, p.images_found);
  }
  EXPECT_TRUE(counts.count(1) && counts.count(25) && counts.count(50));
}

// dead/sub hangs and the stall limit is 1 second. The scan keeps 1.jpg and 2.jpg, found before the
// stall, and marks both roots unreliable.
TEST(LibraryScan, AStalledListingIsAbandonedAndEveryRootBecomesUnreliable) {
  TempDir t;
  write_text(t / "good/1.jpg", "x");
  write_text(t / "dead/2.jpg", "x");
  write_text(t / "dead/sub/3.jpg", "x");
  auto env = std::make_shared<FaultyEnv>();
  env->hang_list.insert(t.str() + "/dead/sub");
  Settings s = settings();
  s.scan_stall_sec = 1;
  ScopedSettings scoped_settings(s);
  ScopedFileEnv scoped(env);
  auto start = std::chrono::steady_clock::now();
  ScanResult r = scan_image_paths_and_dirs_for_roots({t.str() + "/good", t.str() + "/dead"}, nullptr, nullptr, 4);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  env->release();  // the abandoned thread now returns and discards its listing
  EXPECT_TRUE(r.stalled);
  EXPECT_EQ(r.unreliable_roots, (std::set<std::string>{t.str() + "/good", t.str() + "/dead"}));
  EXPECT_EQ(rel_paths(r, t), (std::vector<std::string>{"dead/2.jpg", "good/1.jpg"}));
  // Bounds the wait well above the 1-second stall limit, so the test fails rather than hangs.
  EXPECT_LT(took, 10.0);
}

TEST(LibraryScan, AStopEndsTheScanWithoutMarkingRootsUnreliable) {
  TempDir t;
  write_text(t / "lib/1.jpg", "x");
  write_text(t / "lib/slow/2.jpg", "x");
  auto env = std::make_shared<FaultyEnv>();
  env->hang_list.insert(t.str() + "/lib/slow");
  ScopedFileEnv scoped(env);
  std::atomic<int> calls{0};
  // The stop test turns true from its third call while slow/ is hanging, so only 1.jpg is
  // returned.
  ScanResult r = scan_image_paths_and_dirs_for_roots({t.str() + "/lib"}, nullptr, [&] { return ++calls > 2; }, 2);
  env->release();
  EXPECT_FALSE(r.stalled);
  EXPECT_TRUE(r.unreliable_roots.empty());
  EXPECT_EQ(rel_paths(r, t), (std::vector<std::string>{"lib/1.jpg"}));
}

// The source returns a path with "//" and "/./", an empty string and a duplicate, and these
// normalize to one root. mycache2 is still scanned, so matching is by whole folder, not by string
// prefix.
TEST(CacheSkipRoots, KeepConfiguredCacheRootsOutAndReuseTheListForTwoSeconds) {
  TempDir t;
  write_text(t / "lib/a.jpg", "x");
  write_text(t / "lib/mycache/thumbs/old.jpg", "x");
  write_text(t / "lib/mycache2/x.jpg", "x");
  std::atomic<int> calls{0};
  std::string cache = t.str() + "//lib/./mycache";
  set_cache_root_source([&] {
    ++calls;
    return std::vector<std::string>{cache, "", cache};
  });
  ScanResult r = scan_image_paths_and_dirs_for_roots({t.str() + "/lib"}, nullptr, nullptr, 2);
  EXPECT_EQ(rel_paths(r, t), (std::vector<std::string>{"lib/a.jpg", "lib/mycache2/x.jpg"}));
  EXPECT_EQ(cache_skip_roots_norm(), (std::vector<std::string>{t.str() + "/lib/mycache"}));
  // The source ran once across the scan and the explicit call, so the normalized list was reused.
  EXPECT_EQ(calls.load(), 1);

  // An empty list is computed afresh at every use.
  set_cache_root_source([&] {
    ++calls;
    return std::vector<std::string>{};
  });
  calls = 0;
  cache_skip_roots_norm();
  cache_skip_roots_norm();
  // An empty result is not cached, so each call asks the source again.
  EXPECT_EQ(calls.load(), 2);
  set_cache_root_source([&]() -> std::vector<std::string> { throw std::runtime_error("no state"); });
  // A source that throws yields an empty list instead of an error.
  EXPECT_TRUE(cache_skip_roots_norm().empty());
  // Resets the source so later tests use the default one.
  set_cache_root_source(nullptr);
}

}  // namespace
}  // namespace kelo::indexing

#include "index_store/schema.h"

namespace kelo::indexing {
namespace {

// Each write replaces the whole snapshot. /lib/b is gone after the second write, all rows share
// one scan time, and an empty write clears the table.
TEST(DirectorySnapshot, AlwaysEqualsTheLastStoredScan) {
  testing::TempDir t;
  auto con = index_store::connect_db((t / "i.sqlite3").string());
  write_dir_cache(con, {{"/lib", 10}, {"/lib/a", 20}, {"/lib/b", 30}});
  con.commit();
  write_dir_cache(con, {{"/lib", 11}, {"/lib/c", 40}, {"/lib/a", 20}});
  con.commit();
  EXPECT_EQ(read_dir_cache(con), (std::map<std::string, int64_t>{{"/lib", 11}, {"/lib/a", 20}, {"/lib/c", 40}}));
  auto times = con.prepare("SELECT COUNT(DISTINCT scanned_at) FROM index_dirs");
  ASSERT_TRUE(times.step());
  EXPECT_EQ(times.int64(0), 1);
  write_dir_cache(con, {});
  con.commit();
  EXPECT_TRUE(read_dir_cache(con).empty());
}

}  // namespace
}  // namespace kelo::indexing

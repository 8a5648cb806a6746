// Cleaning the cache: which files a clean removes, which it must spare (expected names,
// hidden files, temporary files a writer may still be filling), counting what it removed,
// and the single-flight background clean with its log records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "cache/cache_clean.h"
#include "cache/cache_files.h"
#include "cache/cache_roots.h"
#include "cache_test_util.h"
#include "core/data_dir.h"
#include "core/fs_util.h"
#include "core/runtime_log.h"
#include "core/settings.h"

namespace kelo::cache {
namespace {

using testing::age_file;
using testing::FakeCacheState;
using testing::ScopedCacheState;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

const std::string kOwnPid = std::to_string(::getpid());
// A process id that is not ours (the clean cannot know whether it still runs).
const std::string kOtherPid = std::to_string(::getpid() == 1 ? 2 : 1);

TEST(StaleCacheFiles, RemovesWhatNoLibraryFileExpects) {
  TempDir dir;
  struct Entry {
    std::string name;
    double age_sec;
    bool survives;
  };
  const std::string d = std::string(40, 'a');
  const Entry entries[] = {
      {"expected.jpg", 3600, true},
      {"stale.jpg", 3600, false},
      {"stale-new.jpg", 0, false},  // only temporary files get the grace time
      {".DS_Store", 3600, true},
      // Leftovers of writers that are gone: removed.
      {".tmp-" + d + "-" + kOtherPid + "-7.jpg", 3600, false},
      {d + ".png." + kOtherPid + ".7.tmp", 3600, false},
      {".tmp-odd", 3600, false},
      // Possibly still being written: spared.
      {".tmp-" + d + "-" + kOtherPid + "-8.jpg", 10, true},
      {d + ".png." + kOtherPid + ".8.tmp", 10, true},
      {".tmp-" + d + "-" + kOwnPid + "-9.jpg", 3600, true},
      {d + ".png." + kOwnPid + ".9.tmp", 3600, true},
  };
  long long stale_bytes = 0;
  for (const Entry& e : entries) {
    write_text(dir.path() / e.name, e.name);
    age_file(dir.path() / e.name, e.age_sec);
    if (!e.survives) stale_bytes += static_cast<long long>(e.name.size());
  }
  fs::create_directories(dir.path() / "subfolder");
  write_text(dir.path() / "subfolder/deep.jpg", "x");  // no recursion
  fs::create_symlink(dir.path() / "subfolder", dir.path() / "link");

  RemovedFiles removed = remove_stale_cache_files(dir.str(), {"expected.jpg"});
  for (const Entry& e : entries) EXPECT_EQ(fs::exists(dir.path() / e.name), e.survives) << e.name;
  EXPECT_TRUE(fs::exists(dir.path() / "subfolder/deep.jpg"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(removed.files, 5);
  EXPECT_EQ(removed.bytes, stale_bytes);

  // A missing folder or a file in its place removes nothing.
  EXPECT_EQ(remove_stale_cache_files(dir.str("missing"), {}).files, 0);
  EXPECT_EQ(remove_stale_cache_files(dir.str("expected.jpg"), {}).files, 0);
}

TEST(StaleCacheFiles, SparesFilesWrittenAfterTheNamesWereWorkedOut) {
  // The next run may write a new file's thumbnail while an older clean is still going.
  TempDir dir;
  write_text(dir.path() / "before.jpg", "x");
  age_file(dir.path() / "before.jpg", 3600);
  write_text(dir.path() / "after.jpg", "x");
  double names_taken_at = now_seconds() - 60;
  EXPECT_EQ(remove_stale_cache_files(dir.str(), {}, names_taken_at).files, 1);
  EXPECT_FALSE(fs::exists(dir.path() / "before.jpg"));
  EXPECT_TRUE(fs::exists(dir.path() / "after.jpg"));
}

TEST(StaleCacheFiles, ExpectedNamesCoverThumbnailsAndDesignPreviews) {
  TempDir dir;
  write_text(dir.path() / "a.jpg", "jpeg");
  write_text(dir.path() / "b.PSD", "psd");
  write_text(dir.path() / "c.ai", "ai");
  auto [thumbs, previews] =
      expected_cache_names_for_paths({dir.str("a.jpg"), dir.str("b.PSD"), dir.str("missing.png"), dir.str("c.ai")});
  auto names = [&](const std::string& rel, bool preview) {
    struct stat st {};
    ::stat(dir.str(rel).c_str(), &st);
    return preview ? preview_name(dir.str(rel), st.st_size, stat_mtime_ns(st))
                   : thumbnail_name(dir.str(rel), st.st_size, stat_mtime_ns(st));
  };
  EXPECT_EQ(thumbs, (NameSet{names("a.jpg", false), names("b.PSD", false), names("c.ai", false)}));
  EXPECT_EQ(previews, (NameSet{names("b.PSD", true), names("c.ai", true)}));
}

// Two cache roots, each with one current and one stale file per folder.
struct TwoRoots {
  TempDir dir;
  std::shared_ptr<FakeCacheState> state = std::make_shared<FakeCacheState>();
  TwoRoots() {
    state->local_root = dir.str("local");
    state->cloud_root = dir.str("cloud");
    for (const char* root : {"local", "cloud"}) {
      write_text(dir.path() / root / "thumbs/keep.jpg", "k");
      write_text(dir.path() / root / "thumbs/old.jpg", "12345");
      write_text(dir.path() / root / "previews/keep.png", "k");
      write_text(dir.path() / root / "previews/old.png", "1234567");
    }
  }
};

TEST(PreviewCacheSync, CleansBothFoldersOfEveryRoot) {
  TwoRoots roots;
  ScopedCacheState scoped(roots.state);
  SyncResult r = sync_preview_cache({"keep.jpg"}, {"keep.png"});
  EXPECT_EQ(r.files, 4);
  EXPECT_EQ(r.thumbs, 2);
  EXPECT_EQ(r.previews, 2);
  EXPECT_EQ(r.bytes, 24);
  for (const char* root : {"local", "cloud"}) {
    EXPECT_TRUE(fs::exists(roots.dir.path() / root / "thumbs/keep.jpg"));
    EXPECT_TRUE(fs::exists(roots.dir.path() / root / "previews/keep.png"));
    EXPECT_FALSE(fs::exists(roots.dir.path() / root / "thumbs/old.jpg"));
  }
  EXPECT_EQ(roots.state->invalidations, 1);
  // Nothing left to remove: the counts stay valid.
  EXPECT_EQ(sync_preview_cache({"keep.jpg"}, {"keep.png"}).files, 0);
  EXPECT_EQ(roots.state->invalidations, 1);
}

TEST(PreviewCacheSync, WithoutStateCleansTheActiveRoot) {
  TempDir dir;
  ScopedDataDir data(dir.path() / "data");
  Settings s = settings();
  s.image_search_cache_dir = dir.str("cache");
  ScopedSettings scoped(s);
  write_text(dir.path() / "cache/thumbs/old.jpg", "x");
  write_text(dir.path() / "cache/thumbs/keep.jpg", "x");
  EXPECT_EQ(sync_preview_cache({"keep.jpg"}, {}).thumbs, 1);
  EXPECT_TRUE(fs::exists(dir.path() / "cache/thumbs/keep.jpg"));
}

// Records of `event` in the runtime log, oldest first.
std::vector<Json> log_records(const std::string& event) {
  std::vector<Json> out;
  Json payload = read_runtime_logs(200);
  for (const Json& entry : payload["entries"])
    if (entry.value("event", "") == event) out.push_back(entry);
  return out;
}

TEST(BackgroundClean, RunsOneAtATimeAndLogsItsOutcome) {
  TwoRoots roots;
  ScopedDataDir data(roots.dir.path() / "data");
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_call{true};
  roots.state->on_get_all_roots = [&] {
    if (first_call.exchange(false)) {
      entered.set_value();
      released.wait();
    }
  };
  ScopedCacheState scoped(roots.state);

  bool first_ran = false;
  std::thread first([&] { first_ran = _run_bg_cache_clean({"keep.jpg"}, {"keep.png"}); });
  entered.get_future().wait();
  // A second request while the first holds the lock is dropped, not queued.
  EXPECT_FALSE(_run_bg_cache_clean({}, {}));
  release.set_value();
  first.join();
  EXPECT_TRUE(first_ran);
  EXPECT_TRUE(fs::exists(roots.dir.path() / "local/thumbs/keep.jpg"));  // the dropped clean expected nothing

  std::vector<Json> started = log_records("cache_clean_start");
  std::vector<Json> done = log_records("cache_clean_done");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(started[0]["level"], "info");
  EXPECT_EQ(started[0]["message"], "开始清理不属于当前图库的旧缓存图(保留 1 张当前缩略图),网络盘慢时较久");
  std::string message = done[0]["message"];
  EXPECT_EQ(message.rfind("清理旧缓存图完成:删除 4 个(缩略图 2、预览 2),释放 0 MB,用时 ", 0), 0u) << message;
  EXPECT_EQ(message.back(), 's');
  EXPECT_EQ(done[0]["files"], 4);
  EXPECT_EQ(done[0]["bytes"], 24);
  EXPECT_EQ(done[0]["thumbs"], 2);
  EXPECT_EQ(done[0]["previews"], 2);
}

TEST(BackgroundClean, LogsItsFailureAndReleasesTheLock) {
  TempDir dir;
  ScopedDataDir data(dir.path() / "data");
  auto state = std::make_shared<FakeCacheState>();
  state->on_get_all_roots = [] { throw std::runtime_error("share went away"); };
  ScopedCacheState scoped(state);
  EXPECT_TRUE(_run_bg_cache_clean({}, {}));
  std::vector<Json> errors = log_records("cache_clean_bg_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["level"], "warning");
  EXPECT_EQ(errors[0]["message"], "后台清理缓存出错");
  EXPECT_EQ(errors[0]["error"], "share went away");
  EXPECT_TRUE(_run_bg_cache_clean({}, {}));  // the lock was released
}

TEST(BackgroundClean, StartReturnsAtOnceAndCleansInTheBackground) {
  TwoRoots roots;
  ScopedDataDir data(roots.dir.path() / "data");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  roots.state->on_get_all_roots = [released] { released.wait(); };
  ScopedCacheState scoped(roots.state);
  _start_bg_cache_clean({"keep.jpg"}, {"keep.png"});  // returns while the clean waits
  EXPECT_TRUE(fs::exists(roots.dir.path() / "local/thumbs/old.jpg"));
  release.set_value();
  for (int i = 0; i < 1000 && fs::exists(roots.dir.path() / "cloud/previews/old.png"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(roots.dir.path() / "cloud/previews/old.png"));
  // Taking the clean lock ourselves tells that the background thread has finished.
  while (!_run_bg_cache_clean({"keep.jpg"}, {"keep.png"})) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(roots.dir.path() / "local/thumbs/old.jpg"));
  EXPECT_EQ(log_records("cache_clean_done").size(), 2u);
}

}  // namespace
}  // namespace kelo::cache

/*
 * End-to-end tests of index_library (a full run) and index_new_images (an incremental run that
 * reports mode "new"), both against a temporary library and SQLite database, plus tests of the
 * pure helpers that build stage progress, decide which roots to trust and normalize roots. Library
 * gives each test a root, a data directory and a database path, and its query helpers open a new
 * connection for each query. Recorder collects every status record passed to the callback.
 * FaultyEnv, installed with ScopedFileEnv, makes chosen stats or listings fail or hang, and
 * ScopedSettings shortens timeouts or limits workers. The last test starts the command-line binary
 * as a child process and kills it mid-run.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "analysis/encode.h"
#include "core/data_dir.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/settings.h"
#include "fixtures.h"
#include "index_store/db.h"
#include "index_store/schema.h"
#include "indexing/run.h"
#include "platform/process.h"

namespace kelo::indexing {
namespace {

namespace fs = std::filesystem;
using testing::FaultyEnv;
using testing::TempDir;
using testing::write_text;

// A small picture whose content depends on `seed`, so files fingerprint differently.
void write_picture(const fs::path& p, int seed, int width = 48, int height = 36) {
  // Pixels depend on position and seed, so each seed yields a distinct fingerprint; the width and
  // height defaults keep the files small.
  analysis::Image img(width, height, 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* px = img.row(y) + size_t(x) * 3;
      px[0] = uint8_t((x * 5 + seed * 37) & 255);
      px[1] = uint8_t((y * 7 + seed * 11) & 255);
      px[2] = uint8_t(((x ^ y) * 3 + seed) & 255);
    }
  // Any extension other than ".png", including ".jpg", is written as a JPEG at quality 90.
  std::string ext = p.extension().string();
  write_text(p, ext == ".png" ? analysis::encode_png(img) : analysis::encode_jpeg(img, 90));
}

// One library under a temporary data directory, with the database in it.
struct Library {
  // Member order matters: root and db are built from tmp, and the database lives inside the scoped
  // data directory.
  TempDir tmp;
  ScopedDataDir data{tmp / "data"};
  std::string root = (tmp / "lib").string();
  std::string db = (tmp / "data" / "index.sqlite3").string();

  std::string path(const std::string& rel) const { return root + "/" + rel; }

  // Returns the first column of the first row, or -1 when the query gives no row. A fresh
  // connection is opened each time, so it sees only committed data.
  long count(const std::string& sql) {
    auto con = index_store::connect_db(db);
    auto stmt = con.prepare(sql);
    return stmt.step() ? long(stmt.int64(0)) : -1;
  }
  // A set is used so that comparisons ignore the order of the rows.
  std::set<std::string> stored_paths() {
    std::set<std::string> out;
    auto con = index_store::connect_db(db);
    auto stmt = con.prepare("SELECT path FROM images");
    while (stmt.step()) out.insert(stmt.text(0));
    return out;
  }
};

struct Recorder {
  // The mutex guards records, so the callback can be called from any thread while the test reads
  // the list.
  std::mutex mutex;
  std::vector<Json> records;
  StatusCallback callback() {
    // Captures this, so the Recorder must outlive the run that uses the callback.
    return [this](const Json& r) {
      std::lock_guard lock(mutex);
      records.push_back(r);
    };
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["message"]);
    return out;
  }
};

// Wraps a single-root full run; a null callback or stop test is passed through as it is.
Json full(Library& lib, const StatusCallback& cb = nullptr, const StopTest& stop = nullptr) {
  return index_library(lib.root, lib.db, cb, stop);
}
// fill asks the incremental run to also create the thumbnails listed in pending_thumbs.
Json incremental(Library& lib, const StatusCallback& cb = nullptr, const StopTest& stop = nullptr, bool fill = false) {
  return index_new_images({{lib.root, true}}, lib.db, cb, stop, fill);
}

// Five files: three good pictures, one non-picture and one whose stat fails. That gives 3 indexed,
// 1 skipped and 1 error, and the 400x2200 picture adds 1 region image with 4 tiles.
TEST(FullIndexRun, IndexesNewFilesThenSkipsThemAsUnchanged) {
  Library lib;
  write_picture(lib.path("a.jpg"), 1);
  write_picture(lib.path("sub/b.png"), 2);
  write_picture(lib.path("sub/tall.png"), 3, 400, 2200);
  write_text(lib.path("sub/INFO2.png"), "not a picture");
  write_picture(lib.path("broken.jpg"), 4);
  auto env = std::make_shared<FaultyEnv>();  // a file the share fails to read
  // Only the stat of broken.jpg fails, so the scan still lists it and the error shows up at
  // preparation.
  env->fail_stat.insert(lib.path("broken.jpg"));
  ScopedFileEnv scoped(env);
  Recorder rec;
  Json r = full(lib, rec.callback());
  EXPECT_EQ(r["running"], false);
  EXPECT_FALSE(r.contains("mode"));
  EXPECT_EQ(r["total"], 5);
  EXPECT_EQ(r["processed"], 5);
  EXPECT_EQ(r["indexed"], 3);
  EXPECT_EQ(r["skipped"], 1);  // the non-picture
  EXPECT_EQ(r["errors"], 1);   // the file that cannot be read
  EXPECT_EQ(r["thumbnailed"], 3);
  EXPECT_EQ(r["region_images"], 1);
  EXPECT_EQ(r["region_tiles"], 4);
  EXPECT_EQ(r["deleted"], 0);
  EXPECT_EQ(r["roots"], Json::array({lib.root}));
  EXPECT_FALSE(r.contains("unreadable_roots"));
  // rfind(prefix, 0) == 0 tests for a prefix; only the prefix is compared because the message ends
  // with the elapsed time.
  EXPECT_EQ(r["message"].get<std::string>().rfind("更新索引完成：新增/修改 3，补局部索引 1 张/4 段，跳过未变化 1，生成缩略图 3，删除 0，清理旧预览 0，错误 1，用时 ", 0), 0u);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM images"), 3);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM image_regions"), 4);
  // lib holds the failed file, so of the two folders only sub is recorded.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM index_dirs"), 1);  // the failed file's folder stays out
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM app_meta WHERE key = 'cache_thumbs' AND value = '3'"), 1);
  // The error summary holds the count and sample entries with the path and error type of each
  // failure.
  Json summary = parse_json(read_file(data_dir() / "last_index_errors.json"));
  EXPECT_EQ(summary["count"], 1);
  EXPECT_EQ(summary["samples"][0]["path"], lib.path("broken.jpg"));
  EXPECT_EQ(summary["samples"][0]["type"], "OSError");

  auto messages = rec.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "正在更新索引：优先处理 JPG/PNG 等普通图片 5 张，已有 PSD/PSB/AI 预览 0 个，待慢慢生成预览 0 个"),
            messages.end());
  // The final callback record is the same object the run returns.
  EXPECT_EQ(rec.records.back(), r);

  // On the second run, the 3 unchanged pictures and the non-picture make 4 skipped, and the
  // unreadable file is an error again.
  Json again = full(lib);
  EXPECT_EQ(again["indexed"], 0);
  EXPECT_EQ(again["skipped"], 4);
  EXPECT_EQ(again["errors"], 1);
  EXPECT_EQ(again["thumbnailed"], 0);
}

// 45 pictures: progress records during processing appear at 20 and 40 but not at 41 to 44; at 45
// the record already describes the cache-sync step.
TEST(FullIndexRun, ReportsTheFortiethResultButNotTheFortyFirst) {
  Library lib;
  for (int i = 0; i < 45; ++i) write_picture(lib.path("p" + std::to_string(100 + i) + ".png"), i);
  Recorder rec;
  full(lib, rec.callback());
  std::vector<std::string> processing;
  for (const auto& r : rec.records)
    if (r["running"] == true && !r.contains("phase") && r["processed"].get<long>() > 0)
      processing.push_back(std::to_string(r["processed"].get<long>()) + " " + r["message"].get<std::string>());
  EXPECT_EQ(processing, (std::vector<std::string>{"20 正在更新索引：20/45，已生成缩略图 20",
                                                  "40 正在更新索引：40/45，已生成缩略图 40",
                                                  "45 正在同步预览图缓存：清理已删除或已替换素材的旧预览"}));
  // Keeps the last record with processed equal to 40.
  const Json* fortieth = nullptr;
  for (const auto& r : rec.records)
    if (r["processed"] == 40) fortieth = &r;
  ASSERT_NE(fortieth, nullptr);
  EXPECT_EQ((*fortieth)["per_root_progress"], Json::array({Json{{"path", lib.root}, {"scanned", 40}, {"total", 45}}}));
  const Json& stages = (*fortieth)["stages"];
  // The list has two stages, the finished scan and the running raster stage; no design stage
  // appears because there are no design files.
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages[0]["state"], "done");
  EXPECT_EQ(stages[0]["detail"], "1 个文件夹 · 45 张");
  EXPECT_EQ(stages[1]["key"], "raster");
  EXPECT_EQ(stages[1]["state"], "running");
  EXPECT_EQ(stages[1]["done"], 40);
}

// Emptying the root makes it look unreadable and nothing is deleted. Removing the root makes the
// run throw, and the database still holds both records.
TEST(FullIndexRun, NeverDeletesWhenTheLibraryVanishesOrEmpties) {
  Library lib;
  write_picture(lib.path("a.jpg"), 1);
  write_picture(lib.path("b.jpg"), 2);
  full(lib);
  ASSERT_EQ(lib.stored_paths().size(), 2u);

  // An unmounted share often leaves an empty mount point behind.
  fs::remove(lib.path("a.jpg"));
  fs::remove(lib.path("b.jpg"));
  Json r = full(lib);
  EXPECT_EQ(r["deleted"], 0);
  EXPECT_EQ(r["unreadable_roots"], Json::array({lib.root}));
  EXPECT_EQ(r["message"].get<std::string>().rfind("⚠️ 有素材库盘这次没读到", 0), 0u);
  EXPECT_EQ(lib.stored_paths().size(), 2u);

  fs::remove_all(lib.root);
  try {
    full(lib);
    FAIL() << "a missing root must fail";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "素材库不存在：" + lib.root);
  }
  EXPECT_EQ(lib.stored_paths().size(), 2u);
  // A blank root makes index_library throw ValueError.
  EXPECT_THROW(index_library(std::vector<LibraryRoot>{{" ", true}, {lib.root, false}}, lib.db), ValueError);
}

// A failed listing under lib marks only lib as unreliable, so d.jpg is still removed from the
// readable root and deep/b.jpg is kept.
TEST(FullIndexRun, KeepsTheRecordsOfAnUnreadableOrStalledRootOnly) {
  Library lib;
  std::string other = (lib.tmp / "other").string();
  write_picture(lib.path("a.jpg"), 1);
  write_picture(lib.path("deep/b.jpg"), 2);
  write_picture(other + "/c.jpg", 3);
  write_picture(other + "/d.jpg", 4);
  std::vector<LibraryRoot> roots{{lib.root, true}, {other, true}};
  index_library(roots, lib.db);
  ASSERT_EQ(lib.stored_paths().size(), 4u);
  fs::remove(lib.path("deep/b.jpg"));
  fs::remove(other + "/d.jpg");

  auto env = std::make_shared<FaultyEnv>();
  // The listing of lib/deep fails, so deep/b.jpg is not found in this run.
  env->fail_list.insert(lib.path("deep"));
  {
    ScopedFileEnv scoped(env);
    Json r = index_library(roots, lib.db);
    EXPECT_EQ(r["unreadable_roots"], Json::array({lib.root}));
    EXPECT_EQ(r["deleted"], 1);  // d.jpg of the readable root
  }
  EXPECT_EQ(lib.stored_paths(), (std::set<std::string>{lib.path("a.jpg"), lib.path("deep/b.jpg"), other + "/c.jpg"}));

  // A share that stops answering: every root is kept, whatever was found elsewhere.
  write_picture(lib.path("deep/e.jpg"), 5);
  fs::remove(other + "/c.jpg");
  auto hanging = std::make_shared<FaultyEnv>();
  hanging->hang_list.insert(lib.path("deep"));
  Settings s = settings();
  // With a 1-second stall limit, the hanging listing is abandoned quickly, and every root becomes
  // unreliable.
  s.scan_stall_sec = 1;
  ScopedSettings quick(s);
  {
    ScopedFileEnv scoped(hanging);
    Json r = index_library(roots, lib.db);
    EXPECT_EQ(r["unreadable_roots"], Json::array({lib.root, other}));
    EXPECT_EQ(r["deleted"], 0);
  }
  // Releases the hung listing thread so it can return.
  hanging->release();
  // a.jpg, deep/b.jpg and c.jpg remain; the stalled run never stored deep/e.jpg and did not delete
  // c.jpg.
  EXPECT_EQ(lib.stored_paths().size(), 3u);
}

TEST(FullIndexRun, NestedRootsStoreEachFileOnce) {
  Library lib;
  write_picture(lib.path("x.jpg"), 1);
  write_picture(lib.path("inner/y.jpg"), 2);
  // The inner root has a trailing slash; the reported roots show it removed, and each file is
  // stored once.
  Json r = index_library(std::vector<LibraryRoot>{{lib.root, true}, {lib.path("inner") + "/", true}}, lib.db);
  EXPECT_EQ(r["total"], 2);
  EXPECT_EQ(r["indexed"], 2);
  EXPECT_EQ(r["roots"], Json::array({lib.root, lib.path("inner")}));
  EXPECT_EQ(lib.stored_paths().size(), 2u);
}

// a.jpg is removed after the first run, but a stop during the scan must not delete its record.
TEST(FullIndexRun, AStopDuringTheScanDeletesNothing) {
  Library lib;
  write_picture(lib.path("a.jpg"), 1);
  write_picture(lib.path("slow/b.jpg"), 2);
  full(lib);
  fs::remove(lib.path("a.jpg"));
  auto env = std::make_shared<FaultyEnv>();
  env->hang_list.insert(lib.path("slow"));
  std::atomic<int> asked{0};
  Json r;
  {
    ScopedFileEnv scoped(env);
    // The stop test returns false on its first call and true from then on, so the stop arrives
    // while the scan is held in slow/.
    r = full(lib, nullptr, [&] { return ++asked > 1; });
  }
  env->release();
  EXPECT_EQ(r["stopped"], true);
  EXPECT_EQ(r["mode"], "full");
  EXPECT_EQ(r["processed"], 0);
  EXPECT_EQ(r["deleted"], 0);
  EXPECT_EQ(r["message"].get<std::string>().rfind("已停止索引：已完成并保存 0 张，跳过 0，错误 0，用时 ", 0), 0u);
  EXPECT_EQ(lib.stored_paths().size(), 2u);
}

// The callback raises the stop flag when 20 results have been reported, and the run ends with
// exactly those 20 committed.
TEST(FullIndexRun, AStopWhileHandlingResultsKeepsWhatWasCommitted) {
  Library lib;
  for (int i = 0; i < 30; ++i) write_picture(lib.path("p" + std::to_string(100 + i) + ".jpg"), i);
  std::atomic<bool> stop{false};
  Json r = full(
      lib, [&](const Json& rec) { if (rec.value("processed", 0) == 20 && rec["running"] == true) stop = true; },
      [&] { return stop.load(); });
  EXPECT_EQ(r["stopped"], true);
  EXPECT_EQ(r["indexed"], 20);
  EXPECT_EQ(r["processed"], 20);
  EXPECT_EQ(r["total"], 30);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM images"), 20);
  // No folder snapshot is written, so the next incremental run walks every folder through the
  // queue.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM index_dirs"), 0);  // the snapshot is left as it was

  Json next = incremental(lib);
  EXPECT_EQ(next["mode"], "new");
  // The 20 committed files are skipped as unchanged, and the other 10 are indexed.
  EXPECT_EQ(next["skipped"], 20);
  EXPECT_EQ(next["indexed"], 10);
}

TEST(FullIndexRun, FilesThatVanishAfterTheScanAreSkippedNotErrors) {
  Library lib;
  write_picture(lib.path("a.jpg"), 1);
  write_picture(lib.path("b.jpg"), 2);
  Settings s = settings();
  s.index_workers = 1;  // preparation starts only once results are asked for
  ScopedSettings one(s);
  // b.jpg is removed when the start message arrives, before it is prepared, and it counts as
  // skipped rather than as an error.
  Json r = full(lib, [&](const Json& rec) {
    if (rec["message"].get<std::string>().rfind("正在更新索引：优先处理", 0) == 0) fs::remove(lib.path("b.jpg"));
  });
  EXPECT_EQ(r["indexed"], 1);
  EXPECT_EQ(r["skipped"], 1);
  EXPECT_EQ(r["errors"], 0);
  EXPECT_FALSE(fs::exists(data_dir() / "last_index_errors.jsonl"));
}

// The first run has no folder snapshot. The second run takes same/ from the snapshot, queues
// grows/ and shrinks/, and retries the failed file.
TEST(IncrementalIndexRun, TakesUnchangedFoldersAsTheyAreExceptWhereSomethingChanged) {
  Library lib;
  write_picture(lib.path("same/a.jpg"), 1);
  write_picture(lib.path("same/b.jpg"), 2);
  write_picture(lib.path("grows/c.jpg"), 3);
  write_picture(lib.path("shrinks/d.jpg"), 4);
  write_picture(lib.path("shrinks/e.jpg"), 5);
  write_picture(lib.path("failing/bad.jpg"), 7);
  auto env = std::make_shared<FaultyEnv>();
  env->fail_stat.insert(lib.path("failing/bad.jpg"));
  ScopedFileEnv scoped(env);
  Json first = incremental(lib);
  // 6 files, 1 failing stat: 5 indexed.
  EXPECT_EQ(first["indexed"], 5);  // no snapshot yet: every file goes through the queue
  EXPECT_EQ(first["errors"], 1);

  write_picture(lib.path("grows/new.jpg"), 6);
  fs::remove(lib.path("shrinks/e.jpg"));
  Recorder rec;
  Json r = incremental(lib, rec.callback());
  // same/ is taken by the shortcut; grows/ goes through the queue (c.jpg as unchanged);
  // the failed file has no record and is tried again.
  EXPECT_EQ(r["total"], 4);
  EXPECT_EQ(r["indexed"], 1);
  EXPECT_EQ(r["skipped"], 4);
  EXPECT_EQ(r["errors"], 1);
  EXPECT_EQ(r["deleted"], 1);
  EXPECT_EQ(r["message"].get<std::string>().rfind("索引检查完成：新增/修改 1，", 0), 0u);
  EXPECT_FALSE(lib.stored_paths().count(lib.path("shrinks/e.jpg")));
  for (const auto& record : rec.records) EXPECT_EQ(record["mode"], "new");

  Json quiet = incremental(lib);
  // Every folder is now in the snapshot, so only the file without a record is queued; a, b, c, d
  // and new are the 5 skipped.
  EXPECT_EQ(quiet["total"], 1);  // only the failing file
  EXPECT_EQ(quiet["skipped"], 5);
}

TEST(IncrementalIndexRun, FillsOwedThumbnailsOnlyWhenAsked) {
  Library lib;
  write_picture(lib.path("a.jpg"), 1);
  write_picture(lib.path("b.jpg"), 2);
  full(lib);
  {
    auto con = index_store::connect_db(lib.db);
    // One pending path has a stored record and one does not.
    con.execute("INSERT INTO pending_thumbs (path) VALUES (?)", lib.path("a.jpg"));
    con.execute("INSERT INTO pending_thumbs (path) VALUES (?)", "/gone/elsewhere.jpg");
    con.commit();
  }
  Json without = incremental(lib);
  EXPECT_EQ(without["thumbnailed"], 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM pending_thumbs"), 2);
  Recorder rec;
  Json with = incremental(lib, rec.callback(), nullptr, true);
  EXPECT_EQ(with["thumbnailed"], 1);
  // Only the path with a record gets a thumbnail and leaves the table; the other row is kept.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM pending_thumbs"), 1);  // the path without a record stays
  auto messages = rec.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "正在补齐缺失的缩略图：1/1，已补 1"), messages.end());
}

// Stage times come from StageRecord timestamps and the given current time; counts are shown with
// thousands separators.
TEST(IndexStages, FollowTheRunThroughItsStages) {
  StageRecord s;
  s.scan_start = 100;
  s.dirs = 1234;
  s.imgs = 1234567;
  Json scanning = build_index_stages(s, 101.25);
  ASSERT_EQ(scanning.size(), 3u);
  EXPECT_EQ(scanning[0]["detail"], "1,234 个文件夹 · 1,234,567 张");
  EXPECT_EQ(scanning[0]["state"], "running");
  // 101.25 - 100 = 1.25 seconds is reported as 1.2.
  EXPECT_EQ(scanning[0]["elapsed_sec"], 1.2);
  EXPECT_EQ(scanning[1], (Json{{"key", "raster"}, {"label", "建普通图缩略图"}, {"state", "pending"}, {"elapsed_sec", 0.0}, {"done", 0}, {"total", 0}}));

  s.scan_end = 110;
  s.raster_total = 100;
  s.raster_start = 110;
  s.raster_done = 30;
  s.cur = "raster";
  Json raster = build_index_stages(s, 120);
  ASSERT_EQ(raster.size(), 2u);  // no design files: no design entry after the scan
  EXPECT_EQ(raster[1]["state"], "running");
  // 30 done in 10 seconds is 3 per second; 70 left gives 23.33, reported as 23.
  EXPECT_EQ(raster[1]["eta_sec"], 23);  // 70 left at 3 per second, rounded half to even

  s.design_total = 5;
  s.design_start = 130;
  s.design_done = 1;
  s.cur = "design";
  Json design = build_index_stages(s, 140);
  EXPECT_EQ(design[1]["state"], "done");
  // The raster stage ran from 110 until the design stage started at 130, which is 20 seconds.
  EXPECT_EQ(design[1]["elapsed_sec"], 20.0);
  EXPECT_FALSE(design[1].contains("eta_sec"));
  // 1 done in 10 seconds leaves 4, which gives 40 seconds.
  EXPECT_EQ(design[2]["eta_sec"], 40);
}

TEST(TrustRules, KeepRecordsUnderRootsThatFoundNothing) {
  ExistingRecords existing{{"/a/1.jpg", {}}, {"/b/2.jpg", {}}, {"/b/3.jpg", {}}, {"/c/4.jpg", {}}};
  // /b found nothing but has records, so it is unreliable. /c is in the last argument, so it is
  // unreliable too. /new found nothing but has no records, and /a found a file, so both are
  // trusted.
  auto unreliable = scan_unreliable_roots(existing, {"/a", "/b", "/c", "/new"},
                                          {{"/a", 1}, {"/b", 0}, {"/c", 3}, {"/new", 0}}, {"/c"});
  EXPECT_EQ(unreliable, (std::set<std::string>{"/b", "/c"}));
  // Records under unreliable roots are never pruned, even when missing from the found set.
  EXPECT_EQ(prune_missing_paths(existing, {"/a/1.jpg"}, unreliable), std::vector<std::string>{});
  // With nothing found and only /b untrusted, the records under /a and /c are pruned.
  EXPECT_EQ(prune_missing_paths(existing, {}, {"/b"}), (std::vector<std::string>{"/a/1.jpg", "/c/4.jpg"}));
  // Spaces are trimmed, blank entries are dropped, trailing slashes and doubled slashes are
  // removed, and " /x/y/ " and "/x//y" become a single "/x/y".
  EXPECT_EQ(normalize_index_roots(std::vector<std::string>{" /x/y/ ", "", "/x//y", "/z"}),
            (std::vector<std::string>{"/x/y", "/z"}));
}

}  // namespace
}  // namespace kelo::indexing

namespace kelo::indexing {
namespace {

TEST(IndexCommand, AKilledRunLosesOnlyItsLastBatchAndTheNextRunSkipsWhatWasCommitted) {
  Library lib;
  // 400 pictures of 320x240 spread over 4 folders, so the run takes long enough to be killed
  // mid-way.
  for (int i = 0; i < 400; ++i) write_picture(lib.path("d" + std::to_string(i % 4) + "/p" + std::to_string(i) + ".jpg"), i, 320, 240);
  ::setenv("KELO_DATA_DIR", data_dir().c_str(), 1);
  ::setenv("INDEX_WORKERS", "2", 1);
  // The environment variables are set only around the start call, so the child inherits them while
  // this process runs without them.
  auto child = platform::BackgroundProcess::start({KELO_BINARY, "--root", lib.root, "--db", lib.db, "index"});
  ::unsetenv("KELO_DATA_DIR");
  ::unsetenv("INDEX_WORKERS");
  ASSERT_TRUE(child.has_value());
  long committed = 0;
  // Polls every 50 ms for up to 30 seconds until at least two batches are visible. A count can
  // throw while the child holds the database, so such failures are ignored and the poll goes on.
  for (int i = 0; i < 600 && committed < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    try {
      committed = lib.count("SELECT COUNT(*) FROM images");
    } catch (const std::exception&) {
    }
  }
  ASSERT_GE(committed, 40) << "the child never committed a batch";
  ::kill(child->pid(), SIGKILL);
  // The handle is dropped only after the kill.
  child.reset();

  auto con = index_store::connect_db(lib.db);
  // The database must still pass SQLite's integrity check after the hard kill.
  auto check = con.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.step());
  EXPECT_EQ(check.text(0), "ok");
  long kept = 0;
  {
    auto stmt = con.prepare("SELECT COUNT(*) FROM images");
    stmt.step();
    kept = long(stmt.int64(0));
  }
  // The connection is closed before the next run opens the database.
  con.close();
  EXPECT_EQ(kept % 20, 0) << "only whole batches of 20 are ever stored";
  ASSERT_LT(kept, 400) << "the run ended before it was killed; make the library larger";

  Json r = incremental(lib);
  // Every committed row is skipped as unchanged, and the rest of the 400 are indexed.
  EXPECT_EQ(r["skipped"], kept);
  EXPECT_EQ(r["indexed"], 400 - kept);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM images"), 400);
}

}  // namespace
}  // namespace kelo::indexing

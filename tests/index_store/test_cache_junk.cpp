/*
 * Tests that pick out paths of preview and thumbnail caches, and a one-time purge of indexed image
 * rows lying in such folders outside the enabled roots. The path check runs over a table of cases.
 * The purge tests fill a database through upsert_image and replace_image_regions, then call
 * purge_indexed_cache_junk. They read back the images and image_regions tables, the app_meta flag,
 * the freelist count and the runtime log's records. A written flag makes later runs do nothing. A
 * failed run writes no flag, so the next start tries again.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>  // before runtime_log.h, whose defaults need the full Json

#include <fstream>

#include "core/fs_util.h"
#include "core/json_util.h"
#include "core/runtime_log.h"
#include "index_store/cache_junk.h"
#include "index_store/schema.h"
#include "index_store/writes.h"
#include "store_fixture.h"

namespace kelo::index_store::testing {
namespace {

TEST(CacheJunkPath, RecognisesCacheFoldersOnly) {
  // A folder name matches only as a whole component ("thumbsup" does not) and with its exact case
  // ("Thumbs" does not). Adobe folders count only under CameraRaw/rendition. A backslash-separated
  // path is not matched, while a bare "thumbs" is.
  const std::pair<const char*, bool> cases[] = {
      {"/data/preview-cache/thumbs/ab/abcdef.jpg", true},
      {"/Volumes/设计/共享盘找图预览图缓存-勿删！！/previews/x.png", true},
      {"/old/预览缓存/p.png", true},
      {"/old/缓存的预览/p.png", true},
      {"/Users/u/Library/Application Support/Adobe/CameraRaw/rendition/r.png", true},
      {"/Volumes/设计/thumbsup/a.png", false},
      {"/Volumes/设计/Thumbs/a.png", false},
      {"/Volumes/设计/预览/a.png", false},
      {"/Users/u/Library/Application Support/Adobe/Fonts/a.png", false},
      {"D:\\cache\\thumbs\\a.png", false},
      {"thumbs", true},
  };
  // Streaming the path names the failing case in the test output.
  for (const auto& [path, junk] : cases) EXPECT_EQ(is_indexed_cache_junk_path(path), junk) << path;
}

// Fixture that adds reading of the runtime log to StoreTest's temporary database.
class CacheJunkPurge : public StoreTest {
 protected:
  // The runtime log's records of `event`, oldest first.
  std::vector<Json> log_records(const std::string& event) {
    std::vector<Json> out;
    // Each line of the log is parsed as one JSON record.
    std::ifstream in(runtime_log_path());
    for (std::string line; std::getline(in, line);) {
      Json record = parse_json(line);
      if (record.value("event", "") == event) out.push_back(record);
    }
    return out;
  }
};

TEST_F(CacheJunkPurge, RemovesCacheImagesOutsideEnabledRootsOnce) {
  const std::vector<std::string> junk = {
      "/home/u/.local/share/Kelo/preview-cache/thumbs/ab.jpg",
      "/Users/u/Library/Application Support/Adobe/CameraRaw/rendition/r.png",
      "/Volumes/设计2/previews/x.png",    // beside the enabled root, not inside it
      "/Volumes/旧库/thumbs/x.png",        // a disabled root is not passed in
  };
  const std::vector<std::string> kept = {
      "/Volumes/设计/thumbs/logo.png",     // a library folder named "thumbs" inside an enabled root
      "/Volumes/设计/预览缓存/a.png",
      "/Volumes/设计/a.png",
      "/Volumes/设计2/thumbsup/a.png",
  };
  {
    Connection con = connect_db(db_file());
    // Junk and kept rows get different feature seeds, and both are 800×4000.
    for (const std::string& p : junk) upsert_image(con, p, {1, 1}, features_with_seed(1, 800, 4000));
    for (const std::string& p : kept) upsert_image(con, p, {1, 1}, features_with_seed(2, 800, 4000));
    // junk[0] gets 3 tiles and kept[0] gets 2. Only 2 regions remain afterwards, so the purge also
    // drops the tiles of the rows it deletes.
    replace_image_regions(con, junk[0], tiles_with_seed(3, 1));
    replace_image_regions(con, kept[0], tiles_with_seed(2, 1));
    // Enough cached pictures that deleting them frees whole pages for the compaction.
    for (int i = 0; i < 400; ++i)
      upsert_image(con, "/tmp/cache/thumbs/" + std::to_string(i) + ".jpg", {1, 1}, features_with_seed(i));
    con.commit();
  }

  // The empty and "/" roots give no prefix variants, so they protect nothing. Otherwise "/" would
  // hold every path. Only "/Volumes/设计/" shields its contents.
  PurgeResult first = purge_indexed_cache_junk(db_file(), {"/Volumes/设计/", "", "/"});
  EXPECT_TRUE(first.ran);
  EXPECT_FALSE(first.already);
  // 404 = the 4 junk paths + the 400 generated thumbnails.
  EXPECT_EQ(first.removed, 404);
  EXPECT_EQ(first.error, "");

  Connection con = connect_db(db_file());
  std::vector<std::string> left;
  for (Statement s = con.prepare("SELECT path FROM images ORDER BY id"); s.step();) left.push_back(s.text(0));
  EXPECT_EQ(left, kept);
  EXPECT_EQ(query_int(con, "SELECT count(*) FROM image_regions"), 2);
  // The flag's value is the removed count, stored as text.
  EXPECT_EQ(query_text(con, "SELECT value FROM app_meta WHERE key = 'cache_junk_purged_v1'"), "404");
  // No free pages left after deleting 404 rows shows that the file was rebuilt, not just emptied.
  EXPECT_EQ(query_int(con, "PRAGMA freelist_count"), 0);  // compacted

  auto records = log_records("cache_junk_purged");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "info");
  EXPECT_EQ(records[0]["message"], "一次性清理误索引的缓存图记录:删除 404 条");
  EXPECT_EQ(records[0]["removed"], 404);

  // Once done, later starts leave even new junk alone.
  upsert_image(con, "/tmp/cache/thumbs/new.jpg", {1, 1}, features_with_seed(7));
  con.commit();
  // No roots are given, yet nothing is deleted, because the flag alone decides.
  PurgeResult second = purge_indexed_cache_junk(db_file(), {});
  EXPECT_FALSE(second.ran);
  EXPECT_TRUE(second.already);
  // 5 = the four kept rows + the new junk row left in place.
  EXPECT_EQ(query_int(con, "SELECT count(*) FROM images"), 5);
  EXPECT_EQ(log_records("cache_junk_purged").size(), 1u);
}

TEST_F(CacheJunkPurge, NothingToRemoveStillSetsTheFlag) {
  { connect_db(db_file()); }
  PurgeResult result = purge_indexed_cache_junk(db_file(), {});
  EXPECT_TRUE(result.ran);
  EXPECT_EQ(result.removed, 0);
  // A run that removes nothing still stores "0", so it is not repeated.
  EXPECT_EQ(read_app_meta(db_file(), CACHE_JUNK_PURGED_KEY), "0");
  EXPECT_TRUE(purge_indexed_cache_junk(db_file(), {}).already);
}

TEST_F(CacheJunkPurge, FailureIsReportedAndRetriedAtTheNextStart) {
  // 8192 bytes of 'x' make a file that SQLite refuses to read.
  write_file_atomic(db_file(), std::string(8192, 'x'));
  PurgeResult failed = purge_indexed_cache_junk(db_file(), {});
  // Neither ran nor already: the purge did not finish, and no flag exists.
  EXPECT_FALSE(failed.ran);
  EXPECT_FALSE(failed.already);
  // The error text is the one SQLite reports.
  EXPECT_EQ(failed.error, "file is not a database");
  auto records = log_records("cache_junk_purge_failed");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "error");
  EXPECT_EQ(records[0]["error_type"], "DatabaseError");

  // The broken file held no flag, so a fresh database is purged at the retry.
  fs::remove(db_file());
  {
    Connection con = connect_db(db_file());
    upsert_image(con, "/tmp/cache/previews/a.png", {1, 1}, features_with_seed(1));
    con.commit();
  }
  PurgeResult retried = purge_indexed_cache_junk(db_file(), {});
  EXPECT_TRUE(retried.ran);
  EXPECT_EQ(retried.removed, 1);
}

}  // namespace
}  // namespace kelo::index_store::testing

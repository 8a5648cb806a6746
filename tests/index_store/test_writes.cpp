/*
 * Tests of the index writers. upsert_image inserts or updates an images row keyed by path and
 * returns its id. replace_image_regions swaps a file's tile rows and returns how many it wrote.
 * mark_thumb_state keeps the pending_thumbs ledger. The app_meta helpers work on an open
 * Connection or on a database path. The path-based helpers resolve relative paths inside the data
 * directory. On a broken or missing database they neither throw nor create a file.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "index_store/schema.h"
#include "index_store/writes.h"
#include "platform/os.h"
#include "store_fixture.h"

namespace kelo::index_store::testing {
namespace {

using Writes = StoreTest;

TEST_F(Writes, ReindexKeepsIdAndReplacesTiles) {
  Connection con = connect_db(db_file());
  const std::string path = "/Volumes/设计/长图/page.png";
  // The extra arguments give the fingerprint a 1200×6000 size.
  const std::int64_t id = upsert_image(con, path, {1000, 111}, features_with_seed(1, 1200, 6000));
  upsert_image(con, "/Volumes/设计/other.png", {5, 5}, features_with_seed(9));
  EXPECT_EQ(replace_image_regions(con, path, tiles_with_seed(3, 20)), 3);
  con.commit();
  // Kept in whole milliseconds so that the later real value can be compared. The row's id is 1 as
  // the first insert.
  const double first_written = query_int(con, "SELECT CAST(indexed_at * 1000 AS INTEGER) FROM images WHERE id = 1");

  // The file changed: same path, new size, time and fingerprint, fewer tiles.
  EXPECT_EQ(upsert_image(con, path, {2000, 222}, features_with_seed(2, 1200, 4000)), id);
  // The 2 new tiles replace the 3 old ones; the count returned is what was written.
  EXPECT_EQ(replace_image_regions(con, path, tiles_with_seed(2, 40)), 2);
  con.commit();

  Statement row = con.prepare("SELECT * FROM images WHERE path = ?");
  row.bind(1, path);
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.int64("id"), id);
  // name is the last path component.
  EXPECT_EQ(row.text("name"), "page.png");
  EXPECT_EQ(row.int64("file_size"), 2000);
  EXPECT_EQ(row.int64("mtime_ns"), 222);
  EXPECT_EQ(row.int64("height"), 4000);
  EXPECT_EQ(row.text("phash"), features_with_seed(2).phash);
  // Only the start of the stored colour text is compared.
  EXPECT_EQ(row.text("color_json").substr(0, 18), "[0.0,0.0,0.75,0.25");
  // Greater-or-equal, since the clock may not move between the two writes.
  EXPECT_GE(row.real("indexed_at") * 1000, first_written);

  Statement tiles = con.prepare("SELECT image_id, region_index, y, phash FROM image_regions WHERE path = ? "
                                "ORDER BY region_index");
  tiles.bind(1, path);
  // Per the expected values, tile i sits at y = i × 450 and carries the fingerprint of seed 40 +
  // i.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(tiles.step());
    EXPECT_EQ(tiles.int64("image_id"), id);
    EXPECT_EQ(tiles.int64("region_index"), i);
    EXPECT_EQ(tiles.int64("y"), i * 450);
    EXPECT_EQ(tiles.text("phash"), features_with_seed(40 + i).phash);
  }
  EXPECT_FALSE(tiles.step());
  // Every tile written by one replacement shares one indexed_at value.
  EXPECT_EQ(query_int(con, "SELECT count(DISTINCT indexed_at) FROM image_regions"), 1);
}

TEST_F(Writes, TileReplacementWithoutTilesOrWithoutRow) {
  Connection con = connect_db(db_file());
  upsert_image(con, "/lib/tall.png", {1, 1}, features_with_seed(1, 900, 5000));
  replace_image_regions(con, "/lib/tall.png", tiles_with_seed(4, 1));
  // Stray tiles of a file whose row is gone.
  con.execute("INSERT INTO image_regions (image_id, path, region_index, x, y, width, height, phash, dhash, "
              "color_json, indexed_at) VALUES (77, '/lib/gone.png', 0, 0, 0, 1, 1, '', '', '[]', 0)");
  con.commit();

  // An empty list deletes the 4 tiles and writes none.
  EXPECT_EQ(replace_image_regions(con, "/lib/tall.png", {}), 0);
  // With no images row for the path, its stray tile is removed and none of the 2 new tiles is
  // written.
  EXPECT_EQ(replace_image_regions(con, "/lib/gone.png", tiles_with_seed(2, 5)), 0);
  con.commit();
  EXPECT_EQ(query_int(con, "SELECT count(*) FROM image_regions"), 0);
}

// Outside the Windows scope a backslash is part of the name; inside it, both separators split.
TEST_F(Writes, FileNameFollowsTheSystemsSeparators) {
  Connection con = connect_db(db_file());
  upsert_image(con, "/Volumes/a\\b.png", {1, 1}, features_with_seed(1));
  {
    // ScopedOs makes the writer treat paths as Windows paths until the block ends.
    platform::ScopedOs windows(platform::Os::Windows);
    upsert_image(con, "\\\\srv\\share\\dir/sub\\c.png", {1, 1}, features_with_seed(1));
  }
  EXPECT_EQ(query_text(con, "SELECT name FROM images WHERE id = 1"), "a\\b.png");
  EXPECT_EQ(query_text(con, "SELECT name FROM images WHERE id = 2"), "c.png");
}

TEST_F(Writes, ThumbnailLedger) {
  Connection con = connect_db(db_file());
  // false marks a thumbnail as owed and true clears it. A repeated mark leaves one row, and
  // clearing a path never marked adds nothing.
  mark_thumb_state(con, "/lib/a.png", false);
  mark_thumb_state(con, "/lib/a.png", false);
  mark_thumb_state(con, "/lib/b.png", false);
  mark_thumb_state(con, "/lib/b.png", true);
  mark_thumb_state(con, "/lib/never-owed.png", true);
  con.commit();
  EXPECT_EQ(query_text(con, "SELECT group_concat(path) FROM pending_thumbs"), "/lib/a.png");
}

TEST_F(Writes, AppMetaOnShortConnections) {
  {
    Connection con = connect_db(db_file());
    write_app_meta(con, "cache_thumbs", "12");
    // Reading back gives nullopt both for a null value and for a key never written.
    write_app_meta(con, "nothing", std::nullopt);
    con.commit();
  }
  EXPECT_EQ(read_app_meta(db_file(), "cache_thumbs"), "12");
  EXPECT_EQ(read_app_meta(db_file(), "nothing"), std::nullopt);
  EXPECT_EQ(read_app_meta(db_file(), "absent"), std::nullopt);

  set_index_progress_flag(db_file(), "new");
  EXPECT_EQ(read_app_meta(db_file(), INDEX_IN_PROGRESS_KEY), "new");
  // Clearing the progress flag leaves an empty string, not a missing key.
  set_index_progress_flag(db_file(), std::nullopt);
  EXPECT_EQ(read_app_meta(db_file(), INDEX_IN_PROGRESS_KEY), "");
}

TEST_F(Writes, RelativeDatabasePathLiesInTheDataDirectory) {
  // A relative path is placed under the fixture's data directory, dir_/data.
  connect_db("sub/rel.sqlite3");
  EXPECT_TRUE(fs::is_regular_file(dir_ / "data" / "sub" / "rel.sqlite3"));
  set_index_progress_flag("sub/rel.sqlite3", "full");
  EXPECT_EQ(read_app_meta((dir_ / "data" / "sub" / "rel.sqlite3").string(), INDEX_IN_PROGRESS_KEY), "full");
  EXPECT_EQ(read_app_meta("sub/rel.sqlite3", INDEX_IN_PROGRESS_KEY), "full");
}

TEST_F(Writes, AppMetaNeverRaisesOnABrokenDatabase) {
  std::ofstream(dir_ / "garbage.sqlite3") << std::string(8192, 'x');
  std::ofstream(dir_ / "plain-file") << "x";
  fs::create_directory(dir_ / "a-folder.sqlite3");
  { Connection::open((dir_ / "no-tables.sqlite3").string(), 1000).exec("CREATE TABLE other (x)"); }

  // These are a non-database file, a path below a regular file, a folder, a database without
  // app_meta, and a missing file.
  for (const char* name : {"garbage.sqlite3", "plain-file/index.sqlite3", "a-folder.sqlite3", "no-tables.sqlite3",
                           "missing.sqlite3"}) {
    const std::string path = (dir_ / name).string();
    // Writing the flag fails silently, and reading it back gives nullopt.
    EXPECT_NO_THROW(set_index_progress_flag(path, "full")) << name;
    EXPECT_EQ(read_app_meta(path, INDEX_IN_PROGRESS_KEY), std::nullopt) << name;
  }
  // Neither operation creates a database that is not there.
  EXPECT_FALSE(fs::exists(dir_ / "missing.sqlite3"));
}

}  // namespace
}  // namespace kelo::index_store::testing

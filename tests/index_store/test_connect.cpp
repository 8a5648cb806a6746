#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>

#include "core/errors.h"
#include "index_store/schema.h"
#include "index_store/writes.h"
#include "store_fixture.h"

namespace kelo::index_store::testing {
namespace {

// Runs `body` in a forked child process and returns how it ended (waitpid status).
int run_in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

using ConnectDb = StoreTest;

TEST_F(ConnectDb, CreatesSchemaAndSetsEveryConnection) {
  Connection con = connect_db(db_file());
  EXPECT_EQ(query_text(con, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_int(con, "PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(query_int(con, "SELECT 'abc' LIKE 'ABC'"), 0);
  EXPECT_EQ(query_int(con, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                           "('images', 'image_regions', 'index_dirs', 'app_meta', 'pending_thumbs')"),
            5);
  EXPECT_EQ(query_int(con, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                           "('idx_images_path', 'idx_images_mtime', 'idx_image_regions_path', "
                           "'idx_image_regions_image_id', 'idx_image_regions_indexed_at', 'idx_index_dirs_mtime')"),
            6);
  // A part of the schema that went missing is made again on the next open.
  con.exec("DROP TABLE pending_thumbs");
  con.close();
  Connection again = connect_db(db_file());
  EXPECT_EQ(query_int(again, "SELECT count(*) FROM pending_thumbs"), 0);
}

TEST_F(ConnectDb, MissingParentFoldersAreCreated) {
  const std::string path = (dir_ / "a" / "b" / "index.sqlite3").string();
  connect_db(path);
  EXPECT_TRUE(fs::is_regular_file(path));
}

// Root can write into any folder, so the unwritable cases are made so that root cannot get
// round them: a database whose folder would have to live inside a regular file, and a
// read-only folder opened by a child process that has given up root for "nobody".
TEST_F(ConnectDb, UnopenableFileGivesDetailedErrorAfterThreeAttempts) {
  std::ofstream(dir_ / "plain-file") << "x";
  const std::string under_file = (dir_ / "plain-file" / "index.sqlite3").string();
  auto started = std::chrono::steady_clock::now();
  try {
    connect_db(under_file);
    FAIL() << "opened a database inside a regular file";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(std::string(e.what()),
              "unable to open database file (db: " + under_file + ", parent_exists: False, parent_writable: False)");
  }
  // Two waits between the three attempts: 0.2 s and 0.4 s.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(550));

  const fs::path locked = dir_ / "locked";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir_, fs::perms::all);  // the child as "nobody" must reach the folder
  const std::string in_locked = (locked / "index.sqlite3").string();
  const std::string expected =
      "unable to open database file (db: " + in_locked + ", parent_exists: True, parent_writable: False)";
  int status = run_in_child([&] {
    if (::geteuid() == 0 && ::setuid(65534) != 0) return 10;
    try {
      connect_db(in_locked);
      return 11;
    } catch (const DatabaseError& e) {
      return std::string(e.what()) == expected ? 0 : 12;
    }
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop root, 11: opened, 12: other text than " << expected;
}

TEST_F(ConnectDb, CrashMidBatchLosesOnlyTheUncommittedBatch) {
  int status = run_in_child([&] {
    Connection con = connect_db(db_file());
    upsert_image(con, "/lib/kept.png", {100, 1}, features_with_seed(1, 900, 3000));
    replace_image_regions(con, "/lib/kept.png", tiles_with_seed(2, 10));
    con.commit();
    upsert_image(con, "/lib/lost.png", {200, 2}, features_with_seed(2));
    upsert_image(con, "/lib/kept.png", {999, 9}, features_with_seed(3));
    replace_image_regions(con, "/lib/kept.png", {});
    ::raise(SIGKILL);  // the power goes out with the second batch unwritten
    return 0;
  });
  ASSERT_TRUE(WIFSIGNALED(status));

  Connection con = connect_db(db_file());
  EXPECT_EQ(query_text(con, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query_int(con, "SELECT count(*) FROM images"), 1);
  EXPECT_EQ(query_int(con, "SELECT file_size FROM images WHERE path = '/lib/kept.png'"), 100);
  EXPECT_EQ(query_int(con, "SELECT count(*) FROM image_regions WHERE path = '/lib/kept.png'"), 2);
}

}  // namespace
}  // namespace kelo::index_store::testing

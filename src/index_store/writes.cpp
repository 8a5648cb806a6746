/*
 * Holds the database writes of an index run and two key/value operations that each open their own
 * short connection. upsert_image writes a file's `images` row and yields its id.
 * replace_image_regions then finds that id by path, so a file's tiles are written only after its
 * row exists on the same connection. The thumbnail ledger and write_app_meta leave committing to
 * the caller. read_app_meta and set_index_progress_flag open with the short busy timeout and
 * swallow every exception.
 */
#include "index_store/writes.h"

#include "core/fs_util.h"
#include "core/json_util.h"
#include "index_store/schema.h"
#include "platform/os.h"

#include <nlohmann/json.hpp>

namespace kelo::index_store {

namespace writes_detail {

// The feature vector is stored in color_json as a JSON array of numbers.
std::string color_json(const std::vector<double>& color) { return dump_json_compact(Json(color)); }

// The last component of a stored path. Windows paths may use either separator.
std::string file_name_of(const std::string& path) {
  // The separators depend on the OS this runs on, not on the path's spelling. "C:\a\b.jpg" gives
  // "b.jpg" on Windows but stays whole elsewhere.
  const char* separators = platform::current_os() == platform::Os::Windows ? "/\\" : "/";
  size_t cut = path.find_last_of(separators);
  // Without a separator the whole path is the name; with a trailing separator the name is "".
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace writes_detail

std::int64_t upsert_image(Connection& con, const std::string& path, const FileStat& stat,
                          const analysis::ImageFeatures& features) {
  // ON CONFLICT ... DO UPDATE rather than INSERT OR REPLACE: a replace deletes the row and
  // inserts a new one with a new id, which would orphan the file's tiles.
  Statement stmt = con.prepare(
      "INSERT INTO images (path, name, file_size, mtime_ns, width, height, phash, dhash, color_json, indexed_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(path) DO UPDATE SET name = excluded.name, file_size = excluded.file_size, "
      "mtime_ns = excluded.mtime_ns, width = excluded.width, height = excluded.height, phash = excluded.phash, "
      "dhash = excluded.dhash, color_json = excluded.color_json, indexed_at = excluded.indexed_at "
      "RETURNING id");
  // The values are bound in the order of the ten placeholders; the name is derived from the path,
  // not passed in.
  stmt.bind_all(path, writes_detail::file_name_of(path), stat.file_size, stat.mtime_ns, features.width,
                features.height, features.phash, features.dhash, writes_detail::color_json(features.color),
                now_seconds());
  std::int64_t id = 0;
  // RETURNING yields the id both for a fresh insert and for an in-place update; if no row comes
  // back, 0 is returned.
  if (stmt.step()) id = stmt.int64(0);
  stmt.run();
  return id;
}

int replace_image_regions(Connection& con, const std::string& path,
                          const std::vector<analysis::RegionFeatures>& regions) {
  std::optional<std::int64_t> image_id;
  {
    // Scoped so the lookup statement is finished before the DELETE runs.
    Statement find = con.prepare("SELECT id FROM images WHERE path = ?");
    find.bind(1, path);
    if (find.step()) image_id = find.int64(0);
  }
  // The delete runs before the early return, so stale tiles go even when the file has no row or no
  // regions are given.
  con.execute("DELETE FROM image_regions WHERE path = ?", path);
  if (!image_id || regions.empty()) return 0;

  // All tiles of this call share one timestamp.
  const double indexed_at = now_seconds();
  Statement insert = con.prepare(
      "INSERT INTO image_regions (image_id, path, region_index, x, y, width, height, phash, dhash, color_json, "
      "indexed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (const analysis::RegionFeatures& r : regions) {
    // The one prepared statement is reset before each row is rebound.
    insert.reset();
    insert.bind_all(*image_id, path, r.region_index, r.x, r.y, r.width, r.height, r.features.phash,
                    r.features.dhash, writes_detail::color_json(r.features.color), indexed_at);
    insert.run();
  }
  // Every region is counted as written.
  return static_cast<int>(regions.size());
}

void mark_thumb_state(Connection& con, const std::string& path, bool ok) {
  // A success clears the ledger entry. A failure adds one, and OR IGNORE keeps a single entry per
  // path, the table's primary key.
  if (ok) con.execute("DELETE FROM pending_thumbs WHERE path = ?", path);
  else con.execute("INSERT OR IGNORE INTO pending_thumbs (path) VALUES (?)", path);
}

void write_app_meta(Connection& con, const std::string& key, const std::optional<std::string>& value) {
  con.execute("INSERT OR REPLACE INTO app_meta (key, value) VALUES (?, ?)", key, value);
}

std::optional<std::string> read_app_meta(const std::string& db_path, const std::string& key) {
  try {
    // No schema work and no settings: this runs on every status poll.
    Connection con =
        Connection::open(resolve_db_path(db_path), SHORT_DB_BUSY_TIMEOUT_MS, Connection::Mode::ReadWrite);
    Statement stmt = con.prepare("SELECT value FROM app_meta WHERE key = ?");
    stmt.bind(1, key);
    if (!stmt.step()) return std::nullopt;
    return stmt.optional_text(0);
  } catch (...) {
    return std::nullopt;
  }
}

void set_index_progress_flag(const std::string& db_path, const std::optional<std::string>& value) {
  try {
    Connection con =
        Connection::open(resolve_db_path(db_path), SHORT_DB_BUSY_TIMEOUT_MS, Connection::Mode::ReadWrite);
    // A cleared flag is stored as empty text, not deleted, so readers see "" rather than absence.
    write_app_meta(con, INDEX_IN_PROGRESS_KEY, value.value_or(""));
    // write_app_meta does not commit, so this commit is what makes the flag visible to status
    // polls.
    con.commit();
  } catch (...) {
  }
}

}  // namespace kelo::index_store

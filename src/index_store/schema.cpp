#include "index_store/schema.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/data_dir.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/text_util.h"

namespace kelo::index_store {

namespace schema_detail {

namespace fs = std::filesystem;

// The five tables and their indexes. Every statement is idempotent, so each open adds
// whatever a damaged or older file lacks and leaves the rest alone.
constexpr const char* SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS images (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  phash TEXT NOT NULL,
  dhash TEXT NOT NULL,
  color_json TEXT NOT NULL,
  indexed_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_images_path ON images(path);
CREATE INDEX IF NOT EXISTS idx_images_mtime ON images(mtime_ns);
CREATE TABLE IF NOT EXISTS image_regions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  image_id INTEGER NOT NULL,
  path TEXT NOT NULL,
  region_index INTEGER NOT NULL,
  x INTEGER NOT NULL,
  y INTEGER NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  phash TEXT NOT NULL,
  dhash TEXT NOT NULL,
  color_json TEXT NOT NULL,
  indexed_at REAL NOT NULL,
  UNIQUE(path, region_index)
);
CREATE INDEX IF NOT EXISTS idx_image_regions_path ON image_regions(path);
CREATE INDEX IF NOT EXISTS idx_image_regions_image_id ON image_regions(image_id);
CREATE INDEX IF NOT EXISTS idx_image_regions_indexed_at ON image_regions(indexed_at);
CREATE TABLE IF NOT EXISTS index_dirs (
  path TEXT PRIMARY KEY,
  mtime_ns INTEGER NOT NULL,
  scanned_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_index_dirs_mtime ON index_dirs(mtime_ns);
CREATE TABLE IF NOT EXISTS app_meta (
  key TEXT PRIMARY KEY,
  value TEXT
);
CREATE TABLE IF NOT EXISTS pending_thumbs (
  path TEXT PRIMARY KEY
);
)sql";

// Spelled "True"/"False" in the failure text that connect_db appends.
std::string flag_text(bool value) { return value ? "True" : "False"; }

bool contains_lower(std::string_view text, std::string_view needle) {
  // Only `text` is lowercased, so `needle` must already be lowercase ASCII.
  return ascii_lower(text).find(needle) != std::string::npos;
}

}  // namespace schema_detail

std::string resolve_db_path(const std::string& db_path) {
  namespace fs = schema_detail::fs;
  fs::path p(expand_user(db_path));
  if (p.is_relative()) {
    ensure_dirs();
    p = data_dir() / p;
  }
  std::error_code ec;
  // For the part of the path that exists, weakly_canonical follows links, and it keeps the missing
  // tail as written. If it reports an error, the path is only normalised lexically, so "a/../b.db"
  // becomes "b.db" and no link is followed.
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec) resolved = p.lexically_normal();
  return resolved.string();
}

Connection connect_db(const std::string& db_path) {
  namespace fs = schema_detail::fs;
  ensure_dirs();
  const std::string path = resolve_db_path(db_path);
  const fs::path parent = fs::path(path).parent_path();
  std::error_code ec;
  // A folder that cannot be made is left to the open below, whose error names the path
  // and what is wrong with its folder.
  fs::create_directories(parent, ec);

  Connection con;
  // Attempt 1 sleeps 200 ms and attempt 2 sleeps 400 ms before retrying. Attempt 3, or any other
  // message, rethrows. That makes at most three opens and 600 ms of waiting.
  for (int attempt = 1;; ++attempt) {
    try {
      con = Connection::open(path, DB_BUSY_TIMEOUT_MS);
      break;
    } catch (const DatabaseError& e) {
      std::string text = e.what();
      // A share or disk that is just waking up often refuses the first open.
      if (attempt < 3 && schema_detail::contains_lower(text, "unable to open database file")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
        continue;
      }
      // `ec` is reused here; when the check itself fails, is_directory returns false.
      const bool parent_exists = fs::is_directory(parent, ec);
      // Writability is checked only when the folder exists, so a missing folder reports both flags
      // as False.
      const bool parent_writable = parent_exists && ::access(parent.c_str(), W_OK) == 0;
      throw DatabaseError(text + " (db: " + path + ", parent_exists: " + schema_detail::flag_text(parent_exists) +
                          ", parent_writable: " + schema_detail::flag_text(parent_writable) + ")");
    }
  }
  con.exec("PRAGMA journal_mode=WAL");
  con.exec("PRAGMA synchronous=NORMAL");
  // LIKE on paths then distinguishes case, so a root pattern matches only paths spelled in the
  // same case.
  con.exec("PRAGMA case_sensitive_like=ON");
  con.exec(schema_detail::SCHEMA_SQL);
  // The schema work is committed before the connection is handed to the caller.
  con.commit();
  return con;
}

}  // namespace kelo::index_store

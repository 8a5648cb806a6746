// The writes an index run makes (file rows, region tiles, the thumbnail ledger, key/value
// entries) and the short-connection key/value operations that status polls and index jobs
// use.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/features.h"
#include "index_store/db.h"

namespace kelo::index_store {

// The file's status when it was prepared for indexing.
struct FileStat {
  std::int64_t file_size = 0;
  std::int64_t mtime_ns = 0;
};

// Writes one file's `images` row with indexed_at = now, updating an existing row of the same
// path in place so its id (and so its tiles' image_id) stays. Returns the row's id. Does not
// commit.
std::int64_t upsert_image(Connection& con, const std::string& path, const FileStat& stat,
                          const analysis::ImageFeatures& features);

// Replaces every tile of `path` by `regions`, all with one indexed_at = now. Stray tiles of a
// path without an `images` row are deleted and none written. Returns the number written.
// Does not commit.
int replace_image_regions(Connection& con, const std::string& path,
                          const std::vector<analysis::RegionFeatures>& regions);

// Records whether the file's thumbnail exists: a missing one is listed as owed. Does not
// commit.
void mark_thumb_state(Connection& con, const std::string& path, bool ok);

// Sets one `app_meta` entry on the caller's connection. Does not commit.
void write_app_meta(Connection& con, const std::string& key, const std::optional<std::string>& value);

// One `app_meta` value on a short connection of its own: nothing when the key is absent, the
// value is null or anything fails (a missing file is not created). Never throws.
std::optional<std::string> read_app_meta(const std::string& db_path, const std::string& key);

inline constexpr const char* INDEX_IN_PROGRESS_KEY = "index_in_progress";

// Sets "index_in_progress" (nothing becomes empty text) on a short connection and commits;
// a database file that does not exist yet is left alone.
// Never throws: a failure here must not hinder an index run.
void set_index_progress_flag(const std::string& db_path, const std::optional<std::string>& value);

}  // namespace kelo::index_store

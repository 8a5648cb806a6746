// The search cache's columns saved beside the index, so that a new process maps them instead
// of reading and packing every row of the index again. The file is derived data: the index
// database stays the one source of truth, a file that is missing, damaged, truncated, of
// another version or of another state of the index is ignored (and replaced after the next
// build), and deleting it loses nothing.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "search/search_cache.h"

namespace kelo::search {

// "<database>.search-cache": the snapshot of the index at `db_path` (already resolved).
std::string cache_snapshot_path(const std::string& db_path);

// Writes the packed columns of `cache` (which must carry no patch) to a temporary file beside
// `path` and renames it into place. Throws OSError when the file cannot be written.
void write_cache_snapshot(const SearchCache& cache, const std::string& path);

// Maps the snapshot at `path` read-only after checking its version, sizes, checksum and the
// consistency of its columns; nothing when it is missing or fails any check. The record's
// columns point into the mapping, which lives as long as the record.
std::shared_ptr<const SearchCache> load_cache_snapshot(const std::string& path);

}  // namespace kelo::search

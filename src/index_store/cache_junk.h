// A one-time repair of the index: older versions walked into their own preview caches and
// indexed the cached pictures as library files. Runs once per database at service start.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kelo::index_store {

inline constexpr const char* CACHE_JUNK_PURGED_KEY = "cache_junk_purged_v1";

// Whether a stored path looks like a cache image (a "thumbs" or "previews" folder, a folder
// named as a preview cache, an Adobe rendition cache) rather than a library file.
bool is_indexed_cache_junk_path(const std::string& path);

struct PurgeResult {
  bool ran = false;      // the repair ran to its end now
  bool already = false;  // it had run before, for this database
  std::int64_t removed = 0;
  std::string error;     // why it failed ("" unless it failed)
};

// The one-time repair: removes the rows (and tiles) of cache images that lie under none of
// `enabled_roots`, records that it ran, and compacts the file when it removed any. Never
// throws; a failed repair leaves its flag unset so it runs again at the next start.
PurgeResult purge_indexed_cache_junk(const std::string& db_path, const std::vector<std::string>& enabled_roots);

}  // namespace kelo::index_store

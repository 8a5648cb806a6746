// The index run: scans the library roots, prepares new and changed files, writes them in
// batches, removes the records of vanished files when the scan can be trusted, and keeps
// the directory snapshot. The full run handles every file; the incremental run takes files
// in unchanged folders that the index already holds as they are.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/json_util.h"
#include "core/library_root.h"
#include "indexing/prepare.h"
#include "indexing/scan.h"

namespace kelo::index_store { class Connection; }

namespace kelo::indexing {

// Receives every progress record and the final record; must return quickly.
using StatusCallback = std::function<void(const Json&)>;

// The enabled roots' paths: trimmed, blanks dropped, lexically normalised, duplicates dropped,
// order kept.
std::vector<std::string> normalize_index_roots(const std::vector<LibraryRoot>& roots);
std::vector<std::string> normalize_index_roots(const std::vector<std::string>& roots);

// The per-run stage bookkeeping behind the stage entries.
struct StageRecord {
  double scan_start = 0;
  std::optional<double> scan_end;
  long dirs = 0, imgs = 0;
  std::optional<double> raster_start;
  long raster_done = 0, raster_total = 0;
  std::optional<double> design_start;
  long design_done = 0, design_total = 0;
  std::string cur = "scan";
};
Json build_index_stages(const StageRecord& stage, double now);

// The scan's unreliable roots plus every root where nothing was found although the index
// holds records under it.
std::set<std::string> scan_unreliable_roots(const ExistingRecords& existing, const std::vector<std::string>& root_paths,
                                            const std::map<std::string, long>& per_root_found,
                                            const std::set<std::string>& roots_read_error);
// Stored paths that were not seen and lie under no unreliable root, sorted.
std::vector<std::string> prune_missing_paths(const ExistingRecords& existing, const std::unordered_set<std::string_view>& seen,
                                             const std::set<std::string>& unreliable_roots);

struct RunCounters {
  long total = 0, indexed = 0, skipped = 0, thumbnailed = 0, region_images = 0, region_tiles = 0, errors = 0,
       deleted = 0;
};
// The record of a run ended by a stop request. `mode` is "full" or "new".
Json index_stopped_result(const std::string& mode, const RunCounters& counters, double elapsed_sec,
                          const std::vector<std::string>& roots);

// The full run. `roots` are paths or root specs (only enabled ones count); `db_path` ""
// means the default database. Raises for a missing root list or root, and for database
// failures; per-file failures are counted and logged.
Json index_library(const std::vector<LibraryRoot>& roots, const std::string& db_path = "",
                   const StatusCallback& status_callback = nullptr, const StopTest& should_stop = nullptr);
Json index_library(const std::string& root, const std::string& db_path = "",
                   const StatusCallback& status_callback = nullptr, const StopTest& should_stop = nullptr);

// The incremental run; `fill_missing` also makes the thumbnails that earlier runs owed.
Json index_new_images(const std::vector<LibraryRoot>& roots, const std::string& db_path = "",
                      const StatusCallback& status_callback = nullptr, const StopTest& should_stop = nullptr,
                      bool fill_missing = false);

// Makes the owed thumbnails of files that have a record; returns how many left the ledger.
// `on_progress(done, owed, filled)` after every 20 paths and at the end. Commits as it goes.
long fill_pending_thumbnails(index_store::Connection& con, const StopTest& should_stop = nullptr,
                             const std::function<void(long, long, long)>& on_progress = nullptr);

}  // namespace kelo::indexing

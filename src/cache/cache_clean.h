// Removal of cache files that no longer belong to any file of the current libraries: the
// expected names of a scan, the clean of one folder and of every cache root, and the
// single-flight background clean that index runs start.
#pragma once
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kelo::cache {

using NameSet = std::set<std::string>;

// A temporary file younger than this may still be being written by another process (or
// another computer sharing the network cache) and is never removed.
inline constexpr double TEMP_FILE_GRACE_SEC = 300.0;

// Expected names describe the library as it was when they were worked out; a cache file
// written since then (a new file's thumbnail, the next run's work) cannot be judged by
// them and is spared. The margin covers file systems that keep coarse times.
inline constexpr double NEW_FILE_MARGIN_SEC = 2.0;
inline constexpr double NEVER = std::numeric_limits<double>::infinity();

// (expected thumbnail names, expected preview names) of these library files; files whose
// status cannot be read are skipped.
std::pair<NameSet, NameSet> expected_cache_names_for_paths(const std::vector<std::string>& paths);

struct RemovedFiles {
  long long files = 0;
  long long bytes = 0;
};
// Deletes the regular files directly in `folder` whose names are not expected. Hidden
// files survive, except leftover temporary files (".tmp-…"); a temporary file of this
// process, or one modified within TEMP_FILE_GRACE_SEC, is spared because a writer may
// still be filling it. So is any file modified after `names_taken_at` (seconds since the
// epoch, less NEW_FILE_MARGIN_SEC). Entries that fail are skipped.
RemovedFiles remove_stale_cache_files(const std::string& folder, const NameSet& expected,
                                      double names_taken_at = NEVER);

struct SyncResult {
  long long files = 0;
  long long bytes = 0;
  long long thumbs = 0;
  long long previews = 0;
};
// Cleans "thumbs" and "previews" of every cache root in force (the state's roots, or the
// active root without a state). Invalidates the cache counts when anything was removed.
SyncResult sync_preview_cache(const NameSet& expected_thumbs, const NameSet& expected_previews,
                              double names_taken_at = NEVER);

// Starts the background clean and returns at once. A request made while another clean
// runs is dropped. The clean logs its start, outcome or failure and never throws.
void _start_bg_cache_clean(NameSet expected_thumbs, NameSet expected_previews, double names_taken_at = NEVER);
// The body of that thread, run on the caller's thread; false when another clean held
// the lock and nothing was done.
bool _run_bg_cache_clean(const NameSet& expected_thumbs, const NameSet& expected_previews,
                         double names_taken_at = NEVER);

}  // namespace kelo::cache

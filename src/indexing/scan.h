// The library scan: lists every enabled root in parallel, collects the image files and the
// modification time of every folder it walked, and says which roots it could not read
// completely, so an index run never deletes records on the strength of a partial listing.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kelo::index_store { class Connection; }

namespace kelo::indexing {

struct ScanProgress {
  long dirs_scanned = 0;
  long images_found = 0;
  std::string current_path;
  int root_index = 0;  // from 1
  int root_total = 0;
  std::string root_path;
  std::vector<std::pair<std::string, long>> per_root_found;  // root order
};

struct ScanResult {
  std::vector<std::string> image_paths;                      // sorted by lower-cased text
  std::vector<std::pair<std::string, int64_t>> dir_records;  // (folder, mtime ns), listing order
  std::map<std::string, long> found_per_root;                // every root has an entry
  std::set<std::string> unreliable_roots;
  bool stalled = false;  // the watchdog gave up on an unanswering listing
};

using ScanCallback = std::function<void(const ScanProgress&)>;
using StopTest = std::function<bool()>;

// Whether to descend into the subfolder `dirname` of `parent`; `siblings` are the names of
// all subfolders of `parent` when known.
bool keep_scan_dir(const std::string& parent, const std::string& dirname,
                   const std::vector<std::string>* siblings = nullptr);

// Lists `roots` with up to max(1, max_workers) threads (0: SCAN_WORKERS). Never raises for
// file-system errors. The callback runs on listing threads and may see records out of
// order; it is never called after the scan has returned.
ScanResult scan_image_paths_and_dirs_for_roots(const std::vector<std::string>& roots,
                                               const ScanCallback& status_callback = nullptr,
                                               const StopTest& should_stop = nullptr, int max_workers = 0);

// Stores `records` as the directory snapshot on the caller's connection: every record is
// inserted or updated with one common scanned_at, every other row removed. Does not commit.
void write_dir_cache(index_store::Connection& con, const std::vector<std::pair<std::string, int64_t>>& records);
// The stored snapshot: folder path to modification time in nanoseconds.
std::map<std::string, int64_t> read_dir_cache(index_store::Connection& con);

// Replaces where the cache roots to keep out of a scan come from (tests); without one they
// are the application state's cache roots followed by the active one.
using CacheRootSource = std::function<std::vector<std::string>()>;
void set_cache_root_source(CacheRootSource source);

// The normalised cache roots the scan skips, recomputed at most every 2 seconds (an empty
// list is always recomputed).
std::vector<std::string> cache_skip_roots_norm();
// Forgets the reused list (tests, and after the cache roots change).
void reset_cache_skip_roots();

// `_norm_path`: lexical normal form; on Windows also lower case with backslashes.
std::string norm_path_for_compare(const std::string& path);

}  // namespace kelo::indexing

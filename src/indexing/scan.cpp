/*
 * Walks the library roots with a pool of detached worker threads that take folders from a shared
 * queue, list them, and collect image file paths, each listed folder's mtime and a per-root file
 * count. The calling thread meanwhile watches for completion, stop requests and stalls. When the
 * scan ends it sets `finished` under the scan lock, so workers still blocked in a listing throw
 * away what they find. Folder filtering goes through keep_scan_dir, which also checks a normalised
 * cache-root list that is recomputed at most every two seconds. write_dir_cache and read_dir_cache
 * keep the folder mtime snapshot in `index_dirs`.
 */
#include "indexing/scan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "cache/cache_roots.h"
#include "core/fs_util.h"
#include "core/runtime_log.h"
#include "core/settings.h"
#include "index_store/db.h"
#include "indexing/file_env.h"
#include "indexing/file_kinds.h"
#include "indexing/path_text.h"

namespace kelo::indexing {

namespace scan_detail {

// Compared against the ASCII-lowercased folder name, so every entry must be written in lower case.
const char* const SKIP_SYSTEM_DIR_NAMES[] = {
    "recycler",   "$windows.~ws", "found.000",  "$recycle.bin",           "$recycler",
    "$windows.~bt", "msocache",   "config.msi", "system volume information",
};

// The cache-root skip list and when it was computed; the mutex guards both and the source.
std::mutex g_skip_mutex;
// An empty list, or a compute time of 0, makes the next cache_skip_roots_norm call recompute.
std::vector<std::string> g_skip_roots;
double g_skip_computed_at = 0;
CacheRootSource g_skip_source;

// Avoids a doubled slash when `dir` already ends in '/': "/" and "a" give "/a", not "//a".
std::string join_child(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

struct Task {
  std::string dir;
  // Used as `roots[root_index - 1]` and `found_by_root[root_index - 1]`.
  int root_index = 0;  // from 1
};

// Everything the listing threads share. Held by shared pointer: a thread blocked on a dead
// share outlives the scan and must still find its state when the listing finally returns.
struct ScanShared {
  std::shared_ptr<FileEnv> env;
  std::vector<std::string> roots;
  ScanCallback callback;
  std::atomic<bool> stop{false};
  // Mirrors `dirs_listed` so the scan thread can detect progress without taking `scan_mutex`.
  std::atomic<long> dirs_listed_seen{0};  // read by the watchdog without the scan lock

  // Guarded by queue_mutex: the task queue, the folders ever queued, the active-task count,
  // the end marker and the number of worker threads still running.
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<Task> queue;
  std::unordered_set<std::string> queued_dirs;
  // Counts tasks that are queued or being listed. A worker pushes a folder's subfolders before it
  // decrements for the folder itself, so the count reaches 0 only when the whole tree is done.
  long active = 0;
  bool ending = false;
  // Set before any thread starts and decremented as each worker exits; the end-of-scan wait
  // watches it.
  int workers_running = 0;

  // Guarded by scan_mutex: the collected results, the listed-directory count, the
  // last-progress time, whether the scan has returned and the callbacks under way.
  std::mutex scan_mutex;
  std::condition_variable inflight_cv;
  std::vector<std::string> image_paths;
  std::vector<std::pair<std::string, int64_t>> dir_records;
  std::vector<long> found_by_root;
  std::set<std::string> unreliable;
  long dirs_listed = 0;
  double last_progress = 0;
  bool finished = false;
  int callbacks_inflight = 0;

  // Takes its tasks by value and moves them into the queue; tasks whose folder was already queued
  // are dropped and do not raise `active`.
  void push_tasks(std::vector<Task> tasks) {
    if (tasks.empty()) return;
    {
      std::lock_guard lock(queue_mutex);
      for (auto& t : tasks) {
        // Nested roots reach the same folders twice; each is listed once, for the first
        // root that reaches it, which then counts its files.
        if (!queued_dirs.insert(t.dir).second) continue;
        queue.push_back(std::move(t));
        ++active;
      }
    }
    queue_cv.notify_all();
  }

  void list_one(const Task& task) {
    const std::string& root = roots[size_t(task.root_index - 1)];
    std::vector<DirEntry> entries;
    std::optional<int64_t> mtime;
    try {
      // If the listing throws, the whole root is marked unreliable and this folder adds no record,
      // files or subfolders.
      entries = env->list_dir_with_mtime(task.dir, mtime);
    } catch (const std::exception&) {
      std::lock_guard lock(scan_mutex);
      if (!finished) unreliable.insert(root);
      return;
    }
    // Collected before the hidden-name filter, so keep_scan_dir also sees dotted sibling folders
    // when it checks for the previews/thumbs pair.
    std::vector<std::string> siblings;
    for (const auto& e : entries)
      if (e.kind == EntryKind::Directory) siblings.push_back(e.name);

    std::vector<Task> subdirs;
    std::vector<std::string> files;
    for (const auto& e : entries) {
      // Entries with an empty name or a leading dot are skipped, whatever their kind.
      if (e.name.empty() || e.name[0] == '.') continue;
      switch (e.kind) {
        case EntryKind::Directory:
          if (keep_scan_dir(task.dir, e.name, &siblings)) subdirs.push_back({join_child(task.dir, e.name), task.root_index});
          break;
        case EntryKind::Unreadable:
          break;
        case EntryKind::Link:
          if (is_image_file_name(e.name)) {
            // A link to a folder is neither walked nor collected; a link to a file, or one
            // whose target is gone, is taken like a file.
            std::string full = join_child(task.dir, e.name);
            bool to_dir = false;
            try {
              to_dir = env->stat(full).is_directory;
            } catch (const std::exception&) {
            }
            if (!to_dir) files.push_back(std::move(full));
          }
          break;
        case EntryKind::File:
          if (is_image_file_name(e.name)) files.push_back(join_child(task.dir, e.name));
          break;
      }
    }

    std::optional<ScanProgress> progress;
    {
      std::lock_guard lock(scan_mutex);
      // Checked under the same lock that the scan thread holds while setting `finished`, so
      // nothing is appended after the results have been moved out.
      if (finished) return;  // abandoned after a stall: the scan has returned without us
      ++dirs_listed;
      dirs_listed_seen.store(dirs_listed);
      // A folder counts only when its mtime was read; otherwise its files are not added, but its
      // subfolders are still queued.
      if (mtime) {
        dir_records.emplace_back(task.dir, *mtime);
        found_by_root[size_t(task.root_index - 1)] += long(files.size());
        for (auto& f : files) image_paths.push_back(std::move(f));
      }
      double now = now_seconds();
      // Progress is reported for the first folder, for every 25th folder, and whenever a second
      // has passed since the last report. So folders 1, 25 and 50 always report.
      if (callback && (dirs_listed == 1 || dirs_listed % 25 == 0 || now - last_progress >= 1.0)) {
        last_progress = now;
        ScanProgress p;
        p.dirs_scanned = dirs_listed;
        p.images_found = long(image_paths.size());
        p.current_path = task.dir;
        p.root_index = task.root_index;
        p.root_total = int(roots.size());
        p.root_path = root;
        for (size_t i = 0; i < roots.size(); ++i) p.per_root_found.emplace_back(roots[i], found_by_root[i]);
        progress = std::move(p);
        // Raised under the lock so the scan thread waits for this callback before it returns.
        ++callbacks_inflight;
      }
    }
    if (progress) {
      // The callback runs outside `scan_mutex` so that a slow callback does not block the other
      // listers.
      try {
        callback(*progress);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "scan progress callback failed: %s\n", e.what());
      }
      {
        std::lock_guard lock(scan_mutex);
        --callbacks_inflight;
      }
      inflight_cv.notify_all();
    }
    // Once stop is set no new folders are queued, so `active` drains to zero.
    if (!stop.load()) push_tasks(std::move(subdirs));
  }

  void worker() {
    for (;;) {
      Task task;
      {
        std::unique_lock lock(queue_mutex);
        // The 200 ms timeout lets the loop see the `stop` flag, which is set without notifying
        // this condition variable.
        queue_cv.wait_for(lock, std::chrono::milliseconds(200),
                          [&] { return ending || !queue.empty() || active == 0 || stop.load(); });
        if (ending) break;
        if (queue.empty()) {
          // An empty queue with `active` at 0 means the tree is done. Otherwise another worker may
          // still push subfolders, so the loop keeps waiting.
          if (active == 0 || stop.load()) break;
          continue;
        }
        task = std::move(queue.front());
        queue.pop_front();
      }
      try {
        // After a stop the task is dropped unlisted but still counted down below.
        if (!stop.load()) list_one(task);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "scan of %s failed: %s\n", task.dir.c_str(), e.what());
      }
      bool all_done;
      {
        std::lock_guard lock(queue_mutex);
        all_done = --active == 0;
      }
      // Idle listers and the scan's own thread wait for the end; waking them after every
      // folder would cost more than listing a small one.
      if (all_done) queue_cv.notify_all();
    }
    {
      std::lock_guard lock(queue_mutex);
      // Lets the scan thread's one-second end wait return early.
      --workers_running;
    }
    queue_cv.notify_all();
  }
};

}  // namespace scan_detail

// On Windows the normalised path is also ASCII-lowercased, so comparisons ignore case there.
std::string norm_path_for_compare(const std::string& path) {
  std::string n = lexical_normpath(path);
  if (platform::current_os() == platform::Os::Windows) n = ascii_lower(n);
  return n;
}

// Clears the cached list so that the next call uses the new source.
void set_cache_root_source(CacheRootSource source) {
  std::lock_guard lock(scan_detail::g_skip_mutex);
  scan_detail::g_skip_source = std::move(source);
  scan_detail::g_skip_roots.clear();
  scan_detail::g_skip_computed_at = 0;
}

void reset_cache_skip_roots() {
  std::lock_guard lock(scan_detail::g_skip_mutex);
  scan_detail::g_skip_roots.clear();
  scan_detail::g_skip_computed_at = 0;
}

std::vector<std::string> cache_skip_roots_norm() {
  using namespace scan_detail;
  CacheRootSource source;
  {
    std::lock_guard lock(g_skip_mutex);
    // A cached list younger than two seconds is returned as is. An empty list is never reused, so
    // it is recomputed on every call.
    if (!g_skip_roots.empty() && now_seconds() - g_skip_computed_at < 2.0) return g_skip_roots;
    source = g_skip_source;
  }
  // The source may take the application state's roots lock; call it without ours.
  std::vector<std::string> raw;
  if (source) {
    try {
      raw = source();
    } catch (const std::exception&) {
      raw.clear();
    }
  } else {
    // The cache roots the application state knows, then the one in force; a source that
    // fails contributes nothing.
    try {
      if (auto state = cache::installed_cache_state()) raw = state->get_all_cache_roots();
    } catch (const std::exception&) {
    }
    try {
      raw.push_back(cache::active_cache_root());
    } catch (const std::exception&) {
    }
  }
  std::vector<std::string> out;
  // Blank entries are dropped. Entries that become the same after normalisation are kept once, in
  // first-seen order.
  for (const auto& r : raw) {
    if (r.empty()) continue;
    std::string n = norm_path_for_compare(r);
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  }
  std::lock_guard lock(g_skip_mutex);
  g_skip_roots = out;
  g_skip_computed_at = now_seconds();
  return out;
}

// Rejects, in this order: hidden names and the cache folder name, system folder names, a
// previews/thumbs pair, names with both marker substrings, and paths inside a cache root.
bool keep_scan_dir(const std::string& parent, const std::string& dirname, const std::vector<std::string>* siblings) {
  if (dirname.empty() || dirname[0] == '.' || dirname == cache::CACHE_FOLDER_NAME) return false;
  std::string lower = ascii_lower(dirname);
  for (const char* skip : scan_detail::SKIP_SYSTEM_DIR_NAMES)
    if (lower == skip) return false;
  // Without `siblings` this pair check is skipped, and the folder is kept by this rule.
  if ((lower == "previews" || lower == "thumbs") && siblings) {
    bool has_previews = false, has_thumbs = false;
    for (const auto& s : *siblings) {
      std::string l = ascii_lower(s);
      has_previews = has_previews || l == "previews";
      has_thumbs = has_thumbs || l == "thumbs";
    }
    if (has_previews && has_thumbs) return false;  // the parent is a cache root
  }
  if (dirname.find("预览") != std::string::npos && dirname.find("缓存") != std::string::npos) return false;
  // Runs once for every subfolder, which is why the root list is cached.
  std::vector<std::string> skip_roots = cache_skip_roots_norm();
  if (!skip_roots.empty()) {
    std::string full = norm_path_for_compare(scan_detail::join_child(parent, dirname));
    std::string_view sep = path_separator();
    for (const auto& r : skip_roots) {
      if (full == r) return false;
      // Requiring the separator after the prefix keeps `/lib/cache2` from counting as inside
      // `/lib/cache`.
      if (full.size() > r.size() && full.compare(0, r.size(), r) == 0 && full.compare(r.size(), sep.size(), sep) == 0)
        return false;
    }
  }
  return true;
}

ScanResult scan_image_paths_and_dirs_for_roots(const std::vector<std::string>& roots, const ScanCallback& status_callback,
                                               const StopTest& should_stop, int max_workers) {
  using namespace scan_detail;
  auto shared = std::make_shared<ScanShared>();
  shared->env = file_env();
  shared->roots = roots;
  shared->callback = status_callback;
  shared->found_by_root.assign(roots.size(), 0);
  ScanResult result;
  for (const auto& r : roots) result.found_per_root[r] = 0;
  // With no roots, no threads start and the result is just the empty per-root map.
  if (roots.empty()) return result;

  std::vector<Task> initial;
  for (size_t i = 0; i < roots.size(); ++i) initial.push_back({roots[i], int(i + 1)});
  shared->push_tasks(std::move(initial));

  // Uses `max_workers` when it is positive, otherwise the `scan_workers` setting, and never fewer
  // than 1.
  int workers = std::max(1, max_workers > 0 ? max_workers : settings().scan_workers);
  const int stall_sec = settings().scan_stall_sec;
  {
    std::lock_guard lock(shared->queue_mutex);
    shared->workers_running = workers;
  }
  // Each detached thread holds its own `shared` pointer, so the state outlives this function when
  // a listing hangs.
  for (int i = 0; i < workers; ++i) std::thread([shared] { shared->worker(); }).detach();

  using Clock = std::chrono::steady_clock;
  // Reset every time the count of listed folders grows. With `scan_stall_sec` 30, thirty seconds
  // without a newly listed folder ends the scan as stalled.
  auto deadline = Clock::now() + std::chrono::seconds(stall_sec);
  long last_seen = 0;
  bool stalled = false;
  for (;;) {
    {
      std::unique_lock lock(shared->queue_mutex);
      if (shared->active == 0) break;
      shared->queue_cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return shared->active == 0; });
      if (shared->active == 0) break;
    }
    if (should_stop && should_stop()) {
      shared->stop = true;
      break;
    }
    long listed = shared->dirs_listed_seen.load();
    if (listed > last_seen) {
      last_seen = listed;
      deadline = Clock::now() + std::chrono::seconds(stall_sec);
    } else if (Clock::now() > deadline) {
      stalled = true;
      shared->stop = true;
      break;
    }
  }
  // A stop request noticed after a normal finish still sets `stop`, so workers that wake now skip
  // any remaining work.
  if (should_stop && should_stop()) shared->stop = true;

  {
    std::unique_lock lock(shared->queue_mutex);
    // Makes every idle worker leave its loop at its next wake-up, whether or not tasks remain.
    shared->ending = true;
    shared->queue_cv.notify_all();
    // Threads still blocked in a listing are left behind; they discard what they find.
    shared->queue_cv.wait_for(lock, std::chrono::seconds(1), [&] { return shared->workers_running == 0; });
  }
  {
    std::unique_lock lock(shared->scan_mutex);
    shared->finished = true;
    // Waits for progress callbacks already under way, so none runs after the scan has returned.
    shared->inflight_cv.wait(lock, [&] { return shared->callbacks_inflight == 0; });
    result.image_paths = std::move(shared->image_paths);
    result.dir_records = std::move(shared->dir_records);
    result.unreliable_roots = std::move(shared->unreliable);
    for (size_t i = 0; i < roots.size(); ++i) result.found_per_root[roots[i]] += shared->found_by_root[i];
    if (stalled) {
      // After a stall every root counts as unreliable, because any of them may be missing folders.
      for (const auto& r : roots) result.unreliable_roots.insert(r);
      result.stalled = true;
    }
    // Reuses `last_seen` to hold the final folder count for the log message.
    last_seen = shared->dirs_listed;
  }
  if (stalled) {
    // Logs a warning that includes the stall seconds and the number of folders listed.
    write_runtime_log("warning", "scan_stall_watchdog",
                      "扫描 " + std::to_string(stall_sec) + "s 无进展(已扫 " + std::to_string(last_seen) +
                          " 个目录),判定共享盘无响应,已中断本次扫描并保留原有数据");
  }
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(result.image_paths.size());
  // Sorts by the ASCII-lowercased path, with the original path breaking ties: "a2.jpg" comes
  // before "B.jpg".
  for (auto& p : result.image_paths) keyed.emplace_back(ascii_lower(p), std::move(p));
  std::sort(keyed.begin(), keyed.end());
  result.image_paths.clear();
  for (auto& k : keyed) result.image_paths.push_back(std::move(k.second));
  return result;
}

// Upserts every record with one shared `scanned_at`, then deletes the rows that are not in
// `records`. The table ends up holding exactly this snapshot; empty `records` clears it.
void write_dir_cache(index_store::Connection& con, const std::vector<std::pair<std::string, int64_t>>& records) {
  const double scanned_at = now_seconds();
  // The kept paths go through a temporary table so that the removal is one statement,
  // however many folders a library has.
  con.exec("CREATE TEMP TABLE IF NOT EXISTS kelo_scan_dirs (path TEXT PRIMARY KEY)");
  // Clears rows left on this connection by an earlier call.
  con.execute("DELETE FROM temp.kelo_scan_dirs");
  auto upsert = con.prepare(
      "INSERT INTO index_dirs (path, mtime_ns, scanned_at) VALUES (?, ?, ?) "
      "ON CONFLICT(path) DO UPDATE SET mtime_ns = excluded.mtime_ns, scanned_at = excluded.scanned_at");
  auto keep = con.prepare("INSERT OR IGNORE INTO temp.kelo_scan_dirs (path) VALUES (?)");
  for (const auto& [path, mtime] : records) {
    upsert.bind(1, path).bind(2, static_cast<std::int64_t>(mtime)).bind(3, scanned_at);
    upsert.run();
    upsert.reset();
    keep.bind(1, path);
    keep.run();
    keep.reset();
  }
  con.execute("DELETE FROM index_dirs WHERE path NOT IN (SELECT path FROM temp.kelo_scan_dirs)");
  // Leaves the temporary table empty for the next call on this connection.
  con.execute("DELETE FROM temp.kelo_scan_dirs");
}

// Returns the stored snapshot as a map from folder path to its `mtime_ns` value.
std::map<std::string, int64_t> read_dir_cache(index_store::Connection& con) {
  std::map<std::string, int64_t> out;
  auto stmt = con.prepare("SELECT path, mtime_ns FROM index_dirs");
  while (stmt.step()) out[stmt.text(0)] = stmt.int64(1);
  return out;
}

}  // namespace kelo::indexing

/*
 * Removes cache images that no longer belong to any library file. The expected thumbnail and
 * preview names are built from each source file's stat (size and mtime). Every cache root's
 * "thumbs" and "previews" folder is then swept: a regular file that is neither expected nor newer
 * than the name snapshot is unlinked. Temporary files of a cache writer are spared while this
 * process writes them or while they are recent. The background run holds g_clean_mutex with a
 * try-lock, so only one clean runs at a time and a second call returns at once. It also logs
 * start, totals and errors.
 */
#include "cache/cache_clean.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "cache/cache_files.h"
#include "cache/cache_roots.h"
#include "core/fs_util.h"
#include "core/rounding.h"
#include "core/runtime_log.h"
#include "analysis/design_render.h"

namespace kelo::cache {

namespace cache_clean_detail {

// Held, without waiting, by the one background clean that may run at a time.
std::mutex g_clean_mutex;

// "" counts as not all digits, so an empty pid text is rejected.
bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Whether `name` is a temporary file of a cache writer, and if the name says so, the id of
// the process writing it. Two forms exist: ".tmp-<digest>-<pid>-<thread>.<ext>" of the
// thumbnail writer and "<final name>.<pid>.<thread>.tmp" of the shared atomic writer.
bool parse_temp_name(const std::string& name, long& pid) {
  // pid stays -1 when the name matches a form but carries no readable pid; true is still returned,
  // so the caller applies the grace period.
  pid = -1;
  if (name.rfind(".tmp-", 0) == 0) {
    std::string rest = name.substr(5);
    size_t a = rest.find('-');
    size_t b = a == std::string::npos ? a : rest.find('-', a + 1);
    // ".tmp-abc-123-7.jpg": rest is "abc-123-7.jpg", a is 3 and b is 7, so pid is 123.
    if (b != std::string::npos && all_digits(rest.substr(a + 1, b - a - 1))) pid = std::atol(rest.substr(a + 1, b - a - 1).c_str());
    return true;
  }
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
    std::string stem = name.substr(0, name.size() - 4);
    size_t thread_dot = stem.rfind('.');
    // "x.jpg.123.7.tmp": the stem is "x.jpg.123.7", the last dot precedes "7" and the one before
    // it precedes "123", so pid is 123. The check thread_dot > 0 keeps thread_dot - 1 from
    // wrapping.
    if (thread_dot != std::string::npos && thread_dot > 0) {
      size_t pid_dot = stem.rfind('.', thread_dot - 1);
      std::string pid_text = pid_dot == std::string::npos ? "" : stem.substr(pid_dot + 1, thread_dot - pid_dot - 1);
      if (all_digits(pid_text) && all_digits(stem.substr(thread_dot + 1))) pid = std::atol(pid_text.c_str());
    }
    return true;
  }
  return false;
}

double mtime_seconds(const struct stat& st) { return double(stat_mtime_ns(st)) / 1e9; }

}  // namespace cache_clean_detail

using namespace cache_clean_detail;

std::pair<NameSet, NameSet> expected_cache_names_for_paths(const std::vector<std::string>& paths) {
  std::pair<NameSet, NameSet> names;
  for (const std::string& path : paths) {
    struct stat st {};
    // A source that cannot be statted adds no names, so its cached images become removable.
    if (::stat(path.c_str(), &st) != 0) continue;
    std::int64_t size = std::int64_t(st.st_size), mtime = stat_mtime_ns(st);
    names.first.insert(thumbnail_name(path, size, mtime));
    // Preview names are expected only for design-extension files.
    if (analysis::has_design_extension(path)) names.second.insert(preview_name(path, size, mtime));
  }
  return names;
}

RemovedFiles remove_stale_cache_files(const std::string& folder, const NameSet& expected, double names_taken_at) {
  RemovedFiles removed;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return removed;
  const long own_pid = long(::getpid());
  const double now = now_seconds();
  fs::directory_iterator it(folder, ec), end;
  // increment(ec) ends the loop at the first iteration error instead of throwing; the files after
  // it are left for a later run.
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    bool hidden = !name.empty() && name[0] == '.';
    // Hidden files are skipped, except temporary files of the thumbnail writer.
    if (hidden && name.rfind(".tmp-", 0) != 0) continue;
    if (expected.count(name)) continue;
    struct stat st {};
    // lstat, so symlinks and folders are never followed or removed.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Files newer than the snapshot minus the margin may belong to sources added after the names
    // were gathered.
    if (mtime_seconds(st) >= names_taken_at - NEW_FILE_MARGIN_SEC) continue;
    long writer_pid = -1;
    if (parse_temp_name(name, writer_pid)) {
      // A writer may be filling this file right now; its rename will take it away.
      if (writer_pid == own_pid) continue;
      // Temporary files from other or unknown processes go only once they have been untouched for
      // TEMP_FILE_GRACE_SEC.
      if (now - mtime_seconds(st) < TEMP_FILE_GRACE_SEC) continue;
    }
    // A failed unlink is neither counted nor reported.
    if (::unlink(it->path().c_str()) != 0) continue;
    removed.files += 1;
    removed.bytes += st.st_size;
  }
  return removed;
}

SyncResult sync_preview_cache(const NameSet& expected_thumbs, const NameSet& expected_previews,
                              double names_taken_at) {
  std::vector<std::string> roots;
  // Without an installed cache state, only the active root is swept.
  if (std::shared_ptr<CacheState> state = installed_cache_state()) roots = state->get_all_cache_roots();
  else roots.push_back(active_cache_root());
  SyncResult result;
  for (const std::string& root : roots) {
    RemovedFiles thumbs =
        remove_stale_cache_files((fs::path(root) / "thumbs").string(), expected_thumbs, names_taken_at);
    RemovedFiles previews =
        remove_stale_cache_files((fs::path(root) / "previews").string(), expected_previews, names_taken_at);
    result.thumbs += thumbs.files;
    result.previews += previews.files;
    result.files += thumbs.files + previews.files;
    result.bytes += thumbs.bytes + previews.bytes;
  }
  // Cached counts are dropped only when something was actually removed.
  if (result.files > 0) invalidate_cache_counts();
  return result;
}

bool _run_bg_cache_clean(const NameSet& expected_thumbs, const NameSet& expected_previews, double names_taken_at) {
  // try_to_lock: a second clean returns false at once instead of waiting.
  std::unique_lock lock(g_clean_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  try {
    auto started = std::chrono::steady_clock::now();
    write_runtime_log("info", "cache_clean_start",
                      "开始清理不属于当前图库的旧缓存图(保留 " + std::to_string(expected_thumbs.size()) +
                          " 张当前缩略图),网络盘慢时较久");
    SyncResult r = sync_preview_cache(expected_thumbs, expected_previews, names_taken_at);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.1f", round_half_even(seconds, 1));
    Json fields = Json::object();
    fields["files"] = r.files;
    fields["bytes"] = r.bytes;
    fields["thumbs"] = r.thumbs;
    fields["previews"] = r.previews;
    write_runtime_log("info", "cache_clean_done",
                      "清理旧缓存图完成:删除 " + std::to_string(r.files) + " 个(缩略图 " + std::to_string(r.thumbs) +
                          "、预览 " + std::to_string(r.previews) + "),释放 " + std::to_string(r.bytes / 1024 / 1024) +
                          " MB,用时 " + elapsed + "s",
                      fields);
  } catch (const std::exception& e) {
    // Logging the error may itself throw; that is swallowed so nothing escapes the thread.
    try {
      Json fields = Json::object();
      fields["error"] = e.what();
      write_runtime_log("warning", "cache_clean_bg_error", "后台清理缓存出错", fields);
    } catch (...) {
    }
  } catch (...) {
  }
  // True means this call held the lock, even when the sweep failed.
  return true;
}

void _start_bg_cache_clean(NameSet expected_thumbs, NameSet expected_previews, double names_taken_at) {
  try {
    // The sets are moved into the lambda, so the detached thread owns them after the caller
    // returns.
    std::thread([thumbs = std::move(expected_thumbs), previews = std::move(expected_previews), names_taken_at] {
      _run_bg_cache_clean(thumbs, previews, names_taken_at);
    }).detach();
  } catch (...) {
    // No thread could be started: the clean is skipped, the caller's run goes on.
  }
}

}  // namespace kelo::cache

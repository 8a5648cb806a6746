/*
 * Starts and runs library index jobs on a shared AppState. start_index_job checks that some
 * enabled root exists, then claims the job slot, which gives it a generation number. It writes a
 * fresh running status and hands off to a detached worker that calls run_index_job_locked. That
 * function marks progress in the database and runs either an incremental or a full index.
 * Progress, results and errors are written to the status record only while the job's generation is
 * still current, so a job that has been taken over never overwrites its successor. A periodic loop
 * and a one-time resume thread both start jobs through start_index_job.
 */
#include "app/index_jobs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "cache/cache_roots.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/rounding.h"
#include "core/runtime_log.h"
#include "core/settings.h"
#include "index_store/writes.h"
#include "indexing/run.h"
#include "platform/keep_awake.h"
#include "search/extended_match.h"

namespace kelo::indexing {

namespace index_jobs_detail {

// An empty path is rejected before stat. Any stat failure, such as an unmounted share, counts as
// not a folder.
bool is_folder(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Json path_list(const std::vector<LibraryRoot>& roots) {
  Json out = Json::array();
  for (const auto& r : roots) out.push_back(r.path);
  return out;
}

std::vector<std::string> path_vector(const std::vector<LibraryRoot>& roots) {
  std::vector<std::string> out;
  for (const auto& r : roots) out.push_back(r.path);
  return out;
}

// A negative difference is clamped to 0, and the result is rounded half-even to two decimals, so
// 3.14159 seconds becomes 3.14.
double elapsed_since(double start) { return round_half_even(std::max(0.0, now_seconds() - start), 2); }

void clear_progress_flag(const std::string& db_path) { index_store::set_index_progress_flag(db_path, std::string()); }

}  // namespace index_jobs_detail

using namespace index_jobs_detail;

// Disabled roots are never reported, even when their folder is gone.
std::vector<std::string> missing_enabled_roots(const std::vector<LibraryRoot>& roots) {
  std::vector<std::string> out;
  for (const auto& r : roots)
    if (r.enabled && !is_folder(r.path)) out.push_back(r.path);
  return out;
}

std::vector<LibraryRoot> available_enabled_roots(const std::vector<LibraryRoot>& roots) {
  std::vector<LibraryRoot> out;
  for (const auto& r : roots)
    if (r.enabled && is_folder(r.path)) out.push_back(r);
  return out;
}

// True as soon as one enabled root is a folder. A job therefore starts even if other enabled roots
// are missing; they are simply left out of the run.
bool roots_available(const std::vector<LibraryRoot>& roots) { return !available_enabled_roots(roots).empty(); }

std::string root_unavailable_message(const std::vector<LibraryRoot>& roots) {
  bool any_enabled = std::any_of(roots.begin(), roots.end(), [](const LibraryRoot& r) { return r.enabled; });
  if (!any_enabled) return "请至少勾选一个素材库文件夹。";
  std::vector<std::string> missing = missing_enabled_roots(roots);
  if (missing.empty()) return "素材库路径当前不可用。";
  std::string list;
  // At most three paths are named. With five missing, the first three are listed and the suffix
  // gives the full count of 5.
  for (size_t i = 0; i < missing.size() && i < 3; ++i) list += (i ? "；" : "") + missing[i];
  std::string suffix = missing.size() > 3 ? " 等 " + std::to_string(missing.size()) + " 个路径" : "";
  return "已勾选的素材库路径当前不可用：" + list + suffix + "。请先挂载共享盘，或取消勾选不可用路径。";
}

std::string index_start_message(const std::string& mode, const std::string& source) {
  // Only "auto" is labelled as automatic, so "manual" and "resume" both read as manual. Only mode
  // "new" gets the check-new wording.
  return std::string(source == "auto" ? "自动索引" : "手动索引") +
         (mode == "new" ? "：正在检查新增/修改图片" : "：正在更新索引");
}

Json mark_root_unavailable(AppState& state, const std::string& mode, const std::string& source) {
  std::vector<LibraryRoot> roots = state.get_roots();
  std::string message = root_unavailable_message(roots);
  std::vector<std::string> missing = missing_enabled_roots(roots);
  write_runtime_log("warning", "roots_unavailable", message,
                    Json{{"mode", mode}, {"source", source}, {"missing_roots", missing}});
  std::vector<LibraryRoot> enabled;
  for (const auto& r : roots)
    if (r.enabled) enabled.push_back(r);
  // The whole status record is replaced with a finished record that has one error. "roots" lists
  // every enabled root, including missing ones, while roots_config covers all roots with their
  // cloud flag.
  Json record{{"running", false},
              {"mode", mode},
              {"source", source},
              {"auto_interval_sec", settings().auto_index_interval_seconds},
              {"processed", 0},
              {"total", 0},
              {"indexed", 0},
              {"skipped", 0},
              {"errors", 1},
              {"root", primary_library_root_path(roots)},
              {"roots", path_list(enabled)},
              {"roots_config", roots_payload(roots, [](const std::string& p) { return cache::is_cloud_path(p); })},
              {"missing_roots", missing},
              {"message", message},
              {"error", message}};
  return state.replace_status(record);
}

bool start_index_job(const std::shared_ptr<AppState>& state, const std::string& mode, const std::string& source) {
  // Root availability is checked before claiming the slot, so a request that cannot run never
  // holds the slot.
  if (!roots_available(state->get_roots())) {
    mark_root_unavailable(*state, mode, source);
    return false;
  }
  // No claim means another current job holds the slot; took_over means a stale job was displaced,
  // which is logged below.
  std::optional<IndexClaim> claim = state->try_begin_index();
  if (!claim) {
    write_runtime_log("notice", "index_busy", "已有索引任务正在运行", Json{{"mode", mode}, {"source", source}});
    return false;
  }
  if (claim->took_over) {
    write_runtime_log("warning", "index_watchdog_reset",
                      "上一个索引任务长时间无进展,判定卡死(多半网络盘掉线),已接管并启动新任务",
                      Json{{"mode", mode}, {"source", source}});
  }
  const std::int64_t generation = claim->generation;
  // If anything throws before the worker is detached, the slot is released for this generation and
  // the error is rethrown. Without this the slot would stay held by a job that never started.
  try {
    state->clear_index_stop();
    std::vector<LibraryRoot> roots = available_enabled_roots(state->get_roots());
    // Asks for cache counts without waiting; the returned record is not used here.
    state->get_cache_counts_nonblocking();
    state->replace_status(Json{{"running", true},
                               {"mode", mode},
                               {"source", source},
                               {"auto_interval_sec", settings().auto_index_interval_seconds},
                               {"processed", 0},
                               {"total", 0},
                               {"indexed", 0},
                               {"skipped", 0},
                               {"thumbnailed", 0},
                               {"preview_cache_mode", "bulk"},
                               {"errors", 0},
                               {"root", primary_library_root_path(roots)},
                               {"roots", path_list(roots)},
                               {"started_at", now_seconds()},
                               {"elapsed_sec", 0},
                               {"message", index_start_message(mode, source)}});
    // The worker holds the state by reference count and is never joined: a job blocked on
    // a dead network drive must not hold up the process's exit.
    std::thread([state, mode, source, generation] {
      keep_awake_start();
      try {
        // run_index_job_locked handles its own index errors; this catches anything else so the
        // thread still releases the slot.
        run_index_job_locked(*state, mode, source, generation);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "index job: %s\n", e.what());
      }
      keep_awake_stop();
      // The slot is released only if this generation is still current, so a worker that was taken
      // over cannot end its successor's job.
      state->end_index_if_current(generation);
    }).detach();
  } catch (...) {
    state->end_index_if_current(generation);
    throw;
  }
  return true;
}

void run_index_job_locked(AppState& state, const std::string& mode, const std::string& source,
                          std::int64_t generation) {
  state.ensure_share_mappings();
  // Roots are read again here, so the run uses the roots as they stand when the worker starts.
  const std::vector<LibraryRoot> roots = available_enabled_roots(state.get_roots());
  const std::vector<std::string> root_paths = path_vector(roots);
  const std::string primary = primary_library_root_path(roots);
  const double started_at = now_seconds();
  const long interval = settings().auto_index_interval_seconds;
  const std::string db_path = state.db_path();

  // The job stops when a stop is requested or when a newer generation has taken the slot.
  StopTest should_stop = [&state, generation] {
    return state.index_stop_requested() || !state.index_is_current(generation);
  };
  auto callback = [&](const Json& progress) {
    // Progress from a superseded job is dropped. Missing mode and timing fields are filled in, the
    // source, interval and roots fields are always overwritten, and each accepted record refreshes
    // the heartbeat.
    if (!state.index_is_current(generation)) return;
    Json record = progress;
    if (!record.contains("mode")) record["mode"] = mode;
    if (!record.contains("started_at")) record["started_at"] = started_at;
    if (!record.contains("elapsed_sec")) record["elapsed_sec"] = elapsed_since(started_at);
    record["source"] = source;
    record["auto_interval_sec"] = interval;
    record["root"] = primary;
    record["roots"] = root_paths;
    state.index_touch_heartbeat(generation);
    state.replace_status(record);
  };

  write_runtime_log("info", "index_started", "索引任务开始",
                    Json{{"mode", mode}, {"source", source}, {"roots", root_paths}});
  index_store::set_index_progress_flag(db_path, mode);
  try {
    Json result = mode == "new"
                      ? index_new_images(roots, db_path, callback, should_stop, source == "manual")
                      : index_library(roots, db_path, callback, should_stop);
    // A superseded job leaves the status, logs and progress flag to its successor.
    if (!state.index_is_current(generation)) return;
    if (!result.contains("mode")) result["mode"] = mode;
    result["source"] = source;
    result["auto_interval_sec"] = interval;
    result["root"] = primary;
    result["roots"] = root_paths;
    result["started_at"] = started_at;
    result["finished_at"] = now_seconds();
    state.replace_status(result);
    bool stopped = result.value("stopped", false);
    std::string message = result.value("message", std::string());
    write_runtime_log("info", stopped ? "index_stopped" : "index_finished", message.empty() ? "索引任务完成" : message,
                      Json{{"mode", mode},
                           {"source", source},
                           {"indexed", result.value("indexed", Json(0))},
                           {"skipped", result.value("skipped", Json(0))},
                           {"errors", result.value("errors", Json(0))}});
    // Runs for both finished and stopped results: index counts are recomputed later, search is
    // warmed, and the progress flag is cleared last.
    state.invalidate_index_counts();
    search::warm_search_async(db_path);
    clear_progress_flag(db_path);
  } catch (const std::exception& e) {
    if (!state.index_is_current(generation)) return;
    write_exception_log("index_failed", e, Json{{"mode", mode}, {"source", source}, {"roots", root_paths}});
    std::string text = e.what();
    state.replace_status(Json{{"running", false},
                              {"mode", mode},
                              {"source", source},
                              {"auto_interval_sec", interval},
                              {"root", primary},
                              {"roots", root_paths},
                              {"started_at", started_at},
                              {"finished_at", now_seconds()},
                              {"elapsed_sec", elapsed_since(started_at)},
                              {"message", "索引失败：" + text},
                              {"error", text}});
    clear_progress_flag(db_path);
  }
}

void keep_awake_start() { platform::keep_awake_start(); }
void keep_awake_stop() { platform::keep_awake_stop(); }

void auto_index_loop(const std::shared_ptr<AppState>& state, long interval_sec) {
  // An interval of zero or less disables the loop, and start_auto_indexer returns false for the
  // same case.
  if (interval_sec <= 0) return;
  for (;;) {
    // The loop sleeps first, so with an interval of 600 the first automatic run comes ten minutes
    // after start.
    std::this_thread::sleep_for(std::chrono::seconds(interval_sec));
    try {
      // The switch and the cache paths are checked on every wake, so a change takes effect at the
      // next round.
      if (!state->get_auto_index_enabled()) continue;
      if (!cache::cache_paths_missing_for_index(*state).empty()) continue;
      start_index_job(state, "new", "auto");
    } catch (const std::exception& e) {
      write_runtime_log("error", "auto_index_error", "自动索引本轮出错,已跳过,下轮继续", Json{{"error", e.what()}});
    }
  }
}

bool start_auto_indexer(const std::shared_ptr<AppState>& state, long interval_sec) {
  if (interval_sec <= 0) return false;
  // The detached thread holds a shared_ptr, which keeps the state alive for as long as the endless
  // loop runs.
  std::thread([state, interval_sec] { auto_index_loop(state, interval_sec); }).detach();
  return true;
}

bool maybe_resume_interrupted_index(const std::shared_ptr<AppState>& state, double delay_sec) {
  std::string previous;
  try {
    // A failed read is treated the same as no interrupted run.
    previous = index_store::read_app_meta(state->db_path(), "index_in_progress").value_or("");
  } catch (const std::exception&) {
    previous.clear();
  }
  if (previous.empty()) return false;
  // True only means the resume thread was started. After the delay it still skips if a job is
  // active, no roots are available or cache paths are missing. When it does run, it always uses
  // mode "new" with source "resume", whatever the previous mode was.
  std::thread([state, previous, delay_sec] {
    std::this_thread::sleep_for(std::chrono::duration<double>(delay_sec));
    try {
      if (state->index_active()) return;
      if (!roots_available(state->get_roots())) return;
      if (!cache::cache_paths_missing_for_index(*state).empty()) return;
      write_runtime_log("info", "index_resume", "上次索引被中断(断电/强退),开机自动续扫", Json{{"prev_mode", previous}});
      start_index_job(state, "new", "resume");
    } catch (const std::exception& e) {
      write_runtime_log("error", "index_resume_error", "开机自动续扫失败,已跳过", Json{{"error", e.what()}});
    }
  }).detach();
  return true;
}

}  // namespace kelo::indexing

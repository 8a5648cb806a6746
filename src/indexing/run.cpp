/*
 * Runs a full or incremental index over the library roots: it lists the roots while the stored
 * records load, works out which roots were read unreliably, queues the files to prepare, and
 * writes the prepared results on one connection in queue order. A shared Run object carries the
 * counters and builds the progress records handed to the status callback, with the scan's listing
 * threads updating its stage under its mutex. After the queue it prunes records of files no longer
 * listed, fills missing local features, stores the folder snapshot for the next incremental run
 * and, when asked, fills owed thumbnails. Cache cleaning runs on a detached low-priority thread
 * and is skipped whenever a root could not be read.
 */
#include "indexing/run.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "cache/cache_clean.h"
#include "core/data_dir.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/rounding.h"
#include "core/runtime_log.h"
#include "core/settings.h"
#include "index_store/db.h"
#include "index_store/local_feature_store.h"
#include "index_store/schema.h"
#include "index_store/writes.h"
#include "indexing/error_log.h"
#include "indexing/file_env.h"
#include "indexing/file_kinds.h"
#include "indexing/local_fill.h"
#include "analysis/local_features.h"
#include "indexing/path_text.h"
#include "platform/os.h"
#include "cache/cache_files.h"
#include "core/text_util.h"

namespace kelo::indexing {

namespace run_detail {

// Seconds as messages show them: rounded to 2 decimals, shortest form, at least one decimal.
std::string format_elapsed(double seconds) {
  // Example: 3.456 s gives '3.46', 1.5 gives '1.50' then '1.5', and 2 gives '2.0', because the
  // loop stops at the digit right after the point.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", round_half_even(seconds, 2));
  std::string s = buf;
  while (s.size() > 1 && s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
  return s;
}

std::string with_thousands(long n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that leaves a multiple of three digits after it: 1234567
    // gives '1,234,567'.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// Plain prefix tests: with root '/lib', '/lib/a' is under it and '/lib2/a' is not; a root already
// ending in the separator needs only a longer path with that prefix.
bool path_under_root_text(const std::string& path, const std::string& root) {
  if (path == root) return true;
  std::string_view sep = path_separator();
  if (!root.empty() && root.compare(root.size() - sep.size(), sep.size(), sep) == 0)
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0;
  return path.size() > root.size() + sep.size() && path.compare(0, root.size(), root) == 0 &&
         path.compare(root.size(), sep.size(), sep) == 0;
}

std::string_view parent_dir_view(std::string_view path) {
  size_t cut = path.find_last_of('/');
  if (cut == std::string_view::npos) return {};
  // Only '/' separates: '/x/a.jpg' gives '/x', '/a.jpg' gives '/', and a bare name gives an empty
  // view; a non-empty result points into path, which must outlive it.
  return path.substr(0, cut == 0 ? 1 : cut);
}

// The counters every progress record carries, in their order.
void put_counters(Json& r, const RunCounters& c) {
  r["indexed"] = c.indexed;
  r["skipped"] = c.skipped;
  r["thumbnailed"] = c.thumbnailed;
  r["region_images"] = c.region_images;
  r["region_tiles"] = c.region_tiles;
  // The cache-removal count and the preview-cache mode are fixed values in every record.
  r["cache_removed"] = 0;
  r["preview_cache_mode"] = "bulk";
  r["errors"] = c.errors;
}

// Removes the file's tiles, its image row and any owed-thumbnail row; the caller commits.
void delete_file_records(index_store::Connection& con, const std::string& path) {
  con.execute("DELETE FROM image_regions WHERE path = ?", path);
  con.execute("DELETE FROM images WHERE path = ?", path);
  con.execute("DELETE FROM pending_thumbs WHERE path = ?", path);
}

// Everything one run counts and reports. The stage record and the per-root counts of the
// scan phase are updated from listing threads too, so the mutex guards stage and
// scan_per_root; the rest belongs to the run's own thread.
struct Run {
  std::string mode;  // "full" or "new"
  bool incremental = false;
  std::vector<std::string> roots;
  // Indices into roots, longest path first, so root_of finds the innermost of nested roots.
  std::vector<size_t> roots_longest_first;
  StatusCallback callback;
  double started = 0;
  std::string prefix;  // "正在更新索引" or "正在检查新增/修改图片"

  std::mutex mutex;
  StageRecord stage;
  std::vector<std::pair<std::string, long>> scan_per_root;

  RunCounters c;
  long processed = 0;
  // Per root index, files handled so far and files expected, reported in per_root_progress.
  std::vector<long> root_scanned, root_total;

  // Example: with roots '/lib' and '/lib/photos', '/lib/photos/a.jpg' maps to the second; a path
  // under no root gives -1 and stays out of the per-root counts.
  int root_of(const std::string& path) const {
    for (size_t i : roots_longest_first)
      if (path_under_root_text(path, roots[i])) return int(i);
    return -1;
  }

  void put_mode(Json& r) const {
    if (incremental) r["mode"] = mode;
  }

  Json stages_now() {
    std::lock_guard lock(mutex);
    return build_index_stages(stage, now_seconds());
  }

  // processed_value is passed in rather than read from the run, so late phases can report the
  // whole queue as processed.
  Json progress(const std::string& message, long processed_value) {
    Json r = Json::object();
    r["running"] = true;
    put_mode(r);
    r["processed"] = processed_value;
    r["total"] = c.total;
    put_counters(r, c);
    Json per_root = Json::array();
    for (size_t i = 0; i < roots.size(); ++i)
      per_root.push_back(Json{{"path", roots[i]}, {"scanned", root_scanned[i]}, {"total", root_total[i]}});
    r["per_root_progress"] = std::move(per_root);
    r["elapsed_sec"] = round_half_even(now_seconds() - started, 2);
    r["stages"] = stages_now();
    r["message"] = message;
    return r;
  }

  void emit(const Json& record) const {
    if (callback) callback(record);
  }

  void emit_progress(const std::string& message, long processed_value) { emit(progress(message, processed_value)); }

  // Scan-phase records carry zero counters and a total of the images found so far, since nothing
  // is prepared yet.
  void on_scan_progress(const ScanProgress& p) {
    Json r = Json::object();
    r["running"] = true;
    put_mode(r);
    r["phase"] = "scan";
    r["processed"] = 0;
    r["total"] = p.images_found;
    Json per_root = Json::array();
    for (const auto& [path, found] : p.per_root_found)
      per_root.push_back(Json{{"path", path}, {"scanned", found}, {"total", 0}});
    r["per_root_progress"] = std::move(per_root);
    put_counters(r, RunCounters{});
    r["dirs_scanned"] = p.dirs_scanned;
    r["current"] = p.current_path;
    r["elapsed_sec"] = round_half_even(now_seconds() - started, 2);
    Json stages;
    {
      std::lock_guard lock(mutex);
      // Taking the larger value keeps a report from another listing thread, carrying smaller
      // counts, from moving the stage back.
      stage.dirs = std::max(stage.dirs, p.dirs_scanned);
      stage.imgs = std::max(stage.imgs, p.images_found);
      stages = build_index_stages(stage, now_seconds());
    }
    r["stages"] = std::move(stages);
    r["message"] = "正在扫描素材库：" + std::to_string(p.dirs_scanned) + " 个文件夹，发现 " +
                   std::to_string(p.images_found) + " 张图片";
    emit(r);
  }

  Json stopped() const {
    Json r = index_stopped_result(mode, c, now_seconds() - started, roots);
    return r;
  }
};

// Set while a clean started by a run is on its way, so the second start of the same run
// does not work out the expected names again only for the clean to find itself running.
std::atomic<bool> cache_clean_in_flight{false};

// Only a reliable listing starts the clean, on a detached thread holding its own copy of the
// paths; otherwise the unreliable roots are logged and the cache is left alone.
void start_or_skip_cache_clean(const std::vector<std::string>& image_paths, bool reliable,
                               const std::set<std::string>& unreliable) {
  if (reliable) {
    // exchange returns the old flag: true means a clean started in this process is still running,
    // so this call does nothing.
    if (cache_clean_in_flight.exchange(true)) return;
    // Working out the expected names costs a status call per file; it happens on the
    // clean's side, at low priority, so that it never delays the run.
    try {
      std::thread([paths = image_paths] {
        platform::run_current_thread_in_background();
        try {
          double names_taken_at = now_seconds();
          auto [thumbs, previews] = cache::expected_cache_names_for_paths(paths);
          cache::_run_bg_cache_clean(thumbs, previews, names_taken_at);
        } catch (const std::exception& e) {
          write_runtime_log("warning", "cache_clean_bg_error", "后台清理缓存出错", Json{{"error", e.what()}});
        }
        // Cleared whatever the clean's outcome, since its errors are caught above, so a later run
        // can start another.
        cache_clean_in_flight = false;
      }).detach();
    } catch (...) {
      cache_clean_in_flight = false;  // no thread: the clean is skipped, the run goes on
    }
    return;
  }
  write_runtime_log("info", "index_skip_cache_clean", "有素材库盘读不出/扫空,本轮跳过缓存清理以防误删共用缓存",
                    Json{{"roots", Json(std::vector<std::string>(unreliable.begin(), unreliable.end()))}});
}

// No roots gives ValueError, a root that cannot be statted or does not exist gives
// FileNotFoundError, and one that is not a folder gives ValueError, all before the database is
// opened.
void check_roots(const std::vector<std::string>& roots) {
  if (roots.empty()) throw ValueError("没有已勾选的素材库");
  for (const auto& r : roots) {
    std::error_code ec;
    auto st = fs::status(r, ec);
    if (ec || !fs::exists(st)) throw FileNotFoundError("素材库不存在：" + r);
    if (!fs::is_directory(st)) throw ValueError("素材库路径不是文件夹：" + r);
  }
}

Json run_index(const std::vector<std::string>& roots, const std::string& db_path_arg, const StatusCallback& callback,
               const StopTest& should_stop_arg, bool incremental, bool fill_missing) {
  check_roots(roots);
  // A missing stop test becomes one that never stops, so the checks below need no null test.
  const StopTest should_stop = should_stop_arg ? should_stop_arg : StopTest([] { return false; });
  Run run;
  run.mode = incremental ? "new" : "full";
  run.incremental = incremental;
  run.roots = roots;
  // stable_sort keeps the given order among roots of equal length.
  for (size_t i = 0; i < roots.size(); ++i) run.roots_longest_first.push_back(i);
  std::stable_sort(run.roots_longest_first.begin(), run.roots_longest_first.end(),
                   [&](size_t a, size_t b) { return roots[a].size() > roots[b].size(); });
  run.callback = callback;
  run.started = now_seconds();
  run.stage.scan_start = run.started;
  run.prefix = incremental ? "正在检查新增/修改图片" : "正在更新索引";
  run.root_scanned.assign(roots.size(), 0);
  run.root_total.assign(roots.size(), 0);

  const std::string db = db_path_arg.empty() ? db_path().string() : db_path_arg;
  index_store::Connection con = index_store::connect_db(db);
  // The local-feature table is ensured up front, as every 'index' result below may write to it.
  index_store::ensure_local_feature_table(con);
  const fs::path error_log = reset_index_error_log();
  Json samples = Json::array();

  // The stored records load while the folders are listed: both take a while on a large
  // library, and neither needs the other.
  ExistingRecords existing;
  ExistingRegionCounts region_counts;
  // The lambda writes existing and region_counts by reference and uses con on another thread while
  // the scan runs on this one.
  auto loading = std::async(std::launch::async, [&] {
    existing = index_store::existing_image_records_for_roots(con, roots);
    region_counts = index_store::existing_region_counts_for_roots(con, roots);
  });
  ScanResult scan;
  try {
    scan = scan_image_paths_and_dirs_for_roots(
        roots, [&run](const ScanProgress& p) { run.on_scan_progress(p); }, should_stop);
  } catch (...) {
    // Waiting before rethrowing keeps the locals the loader references alive until it is done.
    loading.wait();
    throw;
  }
  // get rethrows a failure of the loader here, after the scan.
  loading.get();
  {
    std::lock_guard lock(run.mutex);
    run.stage.scan_end = now_seconds();
    run.stage.dirs = long(scan.dir_records.size());
    run.stage.imgs = long(scan.image_paths.size());
  }
  // Roots with a read error, plus roots that listed no image while the index holds records under
  // them.
  const std::set<std::string> unreliable =
      scan_unreliable_roots(existing, roots, scan.found_per_root, scan.unreliable_roots);
  // An empty listing is never reliable, even with every root read, so it never starts a clean.
  const bool reliable = !scan.image_paths.empty() && unreliable.empty();

  run.emit_progress("正在清理非当前素材库路径的缓存图", 0);
  // When reliable this starts the clean now, unless a stop was asked; when not, it only logs the
  // skip. The second call after the run finds the flag set if this clean is still running.
  if (!reliable || !should_stop()) start_or_skip_cache_clean(scan.image_paths, reliable, unreliable);

  // How many listed files have a record: when that is every record, nothing is missing
  // and the prune needs no set of the listed paths.
  long listed_and_stored = 0;
  std::vector<std::string> to_queue;
  if (incremental) {
    // Each listed folder's modification time is compared with the snapshot stored by the last
    // completed run; equal times mark it unchanged.
    std::map<std::string, int64_t> snapshot = read_dir_cache(con);
    std::unordered_set<std::string_view> unchanged;
    for (const auto& [dir, mtime] : scan.dir_records) {
      auto it = snapshot.find(dir);
      if (it != snapshot.end() && it->second == mtime) unchanged.insert(dir);
    }
    long fast = 0;
    for (const auto& p : scan.image_paths) {
      const bool stored = existing.count(p) > 0;
      // Counted for every listed file, queued or not, for the prune test below.
      listed_and_stored += stored;
      // A stored file in an unchanged folder is counted skipped and done for its root without
      // being queued; unchanged.empty() spares a lookup per file when no folder is unchanged.
      if (stored && !unchanged.empty() && unchanged.count(parent_dir_view(p))) {
        ++run.c.skipped;
        ++fast;
        int r = run.root_of(p);
        if (r >= 0) {
          ++run.root_scanned[size_t(r)];
          ++run.root_total[size_t(r)];
        }
      } else {
        to_queue.push_back(p);
      }
    }
    if (fast > 0)
      write_runtime_log("info", "index_incremental_skip",
                        "增量:" + std::to_string(fast) + " 张所在目录未变化且已在库,已快速跳过",
                        Json{{"fast_skipped", fast}});
  } else {
    to_queue = scan.image_paths;
    for (const auto& p : scan.image_paths) listed_and_stored += existing.count(p) > 0;
  }

  QueueStats stats;
  std::vector<IndexItem> queue = prioritized_index_items(to_queue, &stats);
  {
    std::lock_guard lock(run.mutex);
    // Stage totals split by label: labels starting with 'JPG' count as raster, all others as
    // design.
    for (const auto& item : queue) (is_raster_label(item.queue_label) ? run.stage.raster_total : run.stage.design_total)++;
  }
  // The total covers the queue only; fast-skipped files are already in skipped and in the per-root
  // counts.
  run.c.total = long(queue.size());
  for (const auto& item : queue) {
    int r = run.root_of(item.path);
    if (r >= 0) ++run.root_total[size_t(r)];
  }

  // A stopped run commits what it wrote, closes the connection and reports; no prune, snapshot or
  // clean follows, so the stored folder times stay as they were.
  auto finish_stopped = [&]() {
    con.commit();
    con.close();
    Json r = run.stopped();
    run.emit(r);
    write_index_error_summary(run.c.errors, error_log, samples);
    return r;
  };
  if (should_stop()) return finish_stopped();

  run.emit_progress(run.prefix + "：优先处理 JPG/PNG 等普通图片 " + std::to_string(stats.raster) +
                        " 张，已有 PSD/PSB/AI 预览 " + std::to_string(stats.design_ready) + " 个，待慢慢生成预览 " +
                        std::to_string(stats.design_deferred) + " 个",
                    0);

  // Folders of files that failed stay out of the snapshot, so the next incremental run
  // lists them again and retries the file instead of trusting its old record.
  std::unordered_set<std::string> failed_dirs;
  long thumb_ok_count = 0, preview_ok_count = 0;
  {
    // The workers get the records of the queued files only: copying all of a large
    // library's records for a handful of new files would cost more than the files.
    auto queued_records = std::make_shared<ExistingRecords>();
    auto queued_region_counts = std::make_shared<ExistingRegionCounts>();
    for (const auto& item : queue) {
      // Only the queued files' records and tile counts are copied; fast-skipped files need none.
      if (auto it = existing.find(item.path); it != existing.end()) queued_records->insert(*it);
      if (auto it = region_counts.find(item.path); it != region_counts.end()) queued_region_counts->insert(*it);
    }
    auto stream = parallel_prepared_items(std::move(queue), std::move(queued_records), std::move(queued_region_counts));
    long i = 0;
    while (auto result = stream->next()) {
      ++i;
      // The result just taken is dropped on stop; writes made so far are committed by
      // finish_stopped, and close does not wait for files still being prepared.
      if (should_stop()) {
        stream->close();
        return finish_stopped();
      }
      const PreparedResult& r = *result;
      {
        std::lock_guard lock(run.mutex);
        auto& start = is_raster_label(r.queue_label) ? run.stage.raster_start : run.stage.design_start;
        // A stage's start is the moment its first result is taken, not when the pool began on it.
        if (!start) start = now_seconds();
        (is_raster_label(r.queue_label) ? run.stage.raster_done : run.stage.design_done)++;
        run.stage.cur = is_raster_label(r.queue_label) ? "raster" : "design";
      }
      int root = run.root_of(r.path);
      if (root >= 0) ++run.root_scanned[size_t(root)];

      if (r.error) {
        // A file gone since the listing counts as skipped, and its folder is not held out of the
        // snapshot.
        if (is_skippable_missing_file(*r.error)) {
          ++run.c.skipped;
        } else {
          ++run.c.errors;
          record_index_error(r.path, *r.error, error_log, samples);
          failed_dirs.insert(std::string(parent_dir_view(r.path)));
        }
      } else if (r.action == "delete") {
        delete_file_records(con, r.path);
        // erase returns 1 only for a stored file, and a stored listed file was counted in
        // listed_and_stored, so the count stays comparable to existing.size().
        listed_and_stored -= long(existing.erase(r.path));
        region_counts.erase(r.path);
        ++run.c.skipped;
      } else if (r.action == "index") {
        // An 'index' result carries stat and features, as prepare_index_item sets both on that
        // path.
        index_store::upsert_image(con, r.path, {r.stat->size, r.stat->mtime_ns}, *r.features);
        if (r.local_features)
          index_store::replace_local_features(con, r.path, analysis::LOCAL_FEATURES_VERSION, r.local_keypoints,
                                              *r.local_features);
        else
          index_store::delete_local_features(con, r.path);
        int tiles = index_store::replace_image_regions(con, r.path, r.regions);
        run.c.region_tiles += tiles;
        // region_images counts only files that got at least one tile.
        if (tiles > 0) ++run.c.region_images;
        ++run.c.indexed;
      } else if (r.action == "regions") {
        int tiles = index_store::replace_image_regions(con, r.path, r.regions);
        run.c.region_tiles += tiles;
        if (tiles > 0) ++run.c.region_images;
        // Filling the tiles of an unchanged file counts as skipped, not indexed.
        ++run.c.skipped;
      } else {
        ++run.c.skipped;
      }
      if (r.thumb) ++run.c.thumbnailed;
      if (r.thumb_ok) ++thumb_ok_count;
      if (r.preview_ok) ++preview_ok_count;
      // Every result but a successful delete records whether the thumbnail exists; a deleted file
      // has no rows left to mark.
      if (r.action != "delete" || r.error) index_store::mark_thumb_state(con, r.path, r.thumb_ok);
      run.processed = i;
      // Commits and reports every 20 results, so a crash loses at most the uncommitted batch.
      if (i % 20 == 0) {
        con.commit();
        run.emit_progress(run.prefix + "：" + std::to_string(i) + "/" + std::to_string(run.c.total) + "，已生成缩略图 " +
                              std::to_string(run.c.thumbnailed),
                          i);
      }
    }
  }
  if (should_stop()) return finish_stopped();

  // An empty listing with stored records prunes nothing, so a vanished drive cannot empty the
  // index.
  if (scan.image_paths.empty() && !existing.empty()) {
    write_runtime_log("warning", "index_skip_prune", "扫描结果为空但索引非空,跳过删除以防误删",
                      Json{{"db_records", existing.size()}});
  } else {
    if (!unreliable.empty())
      write_runtime_log("warning", "index_skip_prune_partial", "部分素材库盘读不出/扫空,已保留其索引不删",
                        Json{{"roots", Json(std::vector<std::string>(unreliable.begin(), unreliable.end()))}});
    // Every listed file has been handled by now (a stopped run returned above).
    if (listed_and_stored < long(existing.size())) {
      const std::unordered_set<std::string_view> seen(scan.image_paths.begin(), scan.image_paths.end());
      // Records under unreliable roots are kept; the other unlisted ones are deleted in sorted
      // order.
      for (const auto& path : prune_missing_paths(existing, seen, unreliable)) {
        delete_file_records(con, path);
        ++run.c.deleted;
      }
    }
  }
  // Files indexed before local features existed (or by an older extraction) get them now.
  // A run that owes none reports nothing more than before.
  if (!should_stop()) {
    // Its progress reports the whole queue as processed while the fill counts its own files.
    fill_missing_local_features(con, roots, should_stop, [&](long done, long owed) {
      run.emit_progress("正在补齐局部特征：" + std::to_string(done) + "/" + std::to_string(owed), run.c.total);
    });
  }
  std::vector<std::pair<std::string, int64_t>> snapshot;
  snapshot.reserve(scan.dir_records.size());
  // Written only when the run got this far, so after a stop the stored times stay as they were.
  for (const auto& rec : scan.dir_records)
    if (!failed_dirs.count(rec.first)) snapshot.push_back(rec);
  write_dir_cache(con, snapshot);
  con.commit();

  // Owed thumbnails are filled only on incremental runs that ask for it, and only when the listing
  // was reliable.
  if (incremental && fill_missing && reliable && !should_stop()) {
    run.emit_progress("正在补齐缺失的缩略图（只补账里记着缺的，不全盘扫）", run.c.total);
    long filled = fill_pending_thumbnails(con, should_stop, [&](long done, long owed, long filled_now) {
      run.emit_progress("正在补齐缺失的缩略图：" + std::to_string(done) + "/" + std::to_string(owed) + "，已补 " +
                            std::to_string(filled_now),
                        run.c.total);
    });
    run.c.thumbnailed += filled;
  }
  // The connection is closed before the final clean starts; the meta counts below use a connection
  // of their own.
  con.close();

  run.emit_progress("正在同步预览图缓存：清理已删除或已替换素材的旧预览", run.c.total);
  // Does nothing if the clean started before the queue is still running.
  start_or_skip_cache_clean(scan.image_paths, reliable, unreliable);

  const double elapsed = now_seconds() - run.started;
  Json result = Json::object();
  result["running"] = false;
  run.put_mode(result);
  // processed equals total in the final record, and fast-skipped files are in neither.
  result["processed"] = run.c.total;
  result["total"] = run.c.total;
  result["indexed"] = run.c.indexed;
  result["skipped"] = run.c.skipped;
  result["thumbnailed"] = run.c.thumbnailed;
  result["region_images"] = run.c.region_images;
  result["region_tiles"] = run.c.region_tiles;
  result["errors"] = run.c.errors;
  result["cache_removed"] = 0;
  result["preview_cache_mode"] = "bulk";
  result["deleted"] = run.c.deleted;
  result["cache_cleanup"] = Json{{"files", 0}, {"bytes", 0}, {"thumbs", 0}, {"previews", 0}};
  result["elapsed_sec"] = round_half_even(elapsed, 2);
  result["roots"] = roots;
  std::string message = std::string(incremental ? "索引检查完成：新增/修改 " : "更新索引完成：新增/修改 ") +
                        std::to_string(run.c.indexed) + "，补局部索引 " + std::to_string(run.c.region_images) + " 张/" +
                        std::to_string(run.c.region_tiles) + " 段，跳过未变化 " + std::to_string(run.c.skipped) + "，" +
                        "生成缩略图 " + std::to_string(run.c.thumbnailed) + "，删除 " + std::to_string(run.c.deleted) +
                        "，清理旧预览 0，错误 " + std::to_string(run.c.errors) + "，用时 " + format_elapsed(elapsed) + "s";

  // Thumbnail and preview counts are stored only after full reliable runs, whose queue covered
  // every listed file.
  if (!incremental && reliable) {
    try {
      index_store::Connection meta = index_store::connect_db(db);
      index_store::write_app_meta(meta, "cache_thumbs", std::to_string(thumb_ok_count));
      index_store::write_app_meta(meta, "cache_previews", std::to_string(preview_ok_count));
      meta.commit();
    } catch (const std::exception&) {
      // The counts are a convenience for the status page; the run has succeeded anyway.
    }
  }
  if (!unreliable.empty()) {
    result["unreadable_roots"] = std::vector<std::string>(unreliable.begin(), unreliable.end());
    message = "⚠️ 有素材库盘这次没读到（云盘/网络盘可能临时断开），已保留它们的索引和缓存不动；等盘恢复后再点更新索引即可。" +
              message;
  }
  result["message"] = message;
  run.emit(result);
  write_index_error_summary(run.c.errors, error_log, samples);
  return result;
}

}  // namespace run_detail

// Enabled roots only, trimmed and normalised, with later duplicates dropped: '/lib/' and '/lib'
// give the one root '/lib'.
std::vector<std::string> normalize_index_roots(const std::vector<LibraryRoot>& roots) {
  std::vector<std::string> out;
  for (const auto& r : roots) {
    if (!r.enabled) continue;
    std::string t = std::string(trim_whitespace(r.path));
    if (t.empty()) continue;
    std::string n = lexical_normpath(t);
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  }
  return out;
}

std::vector<std::string> normalize_index_roots(const std::vector<std::string>& roots) {
  std::vector<LibraryRoot> specs;
  // Plain paths are taken as enabled roots.
  for (const auto& r : roots) specs.push_back({r, true});
  return normalize_index_roots(specs);
}

Json build_index_stages(const StageRecord& s, double now) {
  Json stages = Json::array();
  // Negative spans show as 0, and positive ones are rounded to one decimal.
  auto positive = [](double v) { return v > 0 ? round_half_even(v, 1) : 0.0; };
  Json scan = Json::object();
  scan["key"] = "scan";
  scan["label"] = "扫描素材库";
  // The scan is done once scan_end is set; until then its elapsed time runs to now.
  scan["state"] = s.scan_end ? "done" : "running";
  scan["elapsed_sec"] = positive((s.scan_end ? *s.scan_end : now) - s.scan_start);
  scan["detail"] = run_detail::with_thousands(s.dirs) + " 个文件夹 · " + run_detail::with_thousands(s.imgs) + " 张";
  stages.push_back(std::move(scan));
  struct Part {
    const char* key;
    const char* label;
    long total, done;
    std::optional<double> start;
  };
  const Part parts[] = {{"raster", "建普通图缩略图", s.raster_total, s.raster_done, s.raster_start},
                        {"design", "建 PSD/PSB/AI 预览", s.design_total, s.design_done, s.design_start}};
  for (const Part& p : parts) {
    Json e = Json::object();
    e["key"] = p.key;
    e["label"] = p.label;
    // A stage with nothing queued is left out once the scan has ended, and is shown pending while
    // the scan runs.
    if (p.total <= 0) {
      if (s.scan_end) continue;
      e["state"] = "pending";
      e["elapsed_sec"] = 0.0;
      e["done"] = 0;
      e["total"] = 0;
    } else if (!p.start) {
      e["state"] = "pending";
      e["elapsed_sec"] = 0.0;
      e["done"] = p.done;
      e["total"] = p.total;
    } else {
      bool running = s.cur == p.key;
      double end = now;
      // A raster stage that is no longer current ends when the design stage started.
      if (!running && std::string(p.key) == "raster" && s.design_start) end = *s.design_start;
      double elapsed = end - *p.start;
      e["state"] = running ? "running" : "done";
      e["elapsed_sec"] = positive(elapsed);
      e["done"] = p.done;
      e["total"] = p.total;
      // ETA is the remaining count over the rate so far: total 100 with 20 done in 10 s gives 2
      // per second and 40 seconds.
      if (running && p.done >= 1 && elapsed > 0)
        e["eta_sec"] = static_cast<long>(round_half_even(double(p.total - p.done) / (double(p.done) / elapsed)));
    }
    stages.push_back(std::move(e));
  }
  return stages;
}

// Example: a root missing from per_root_found or with 0 found is unreliable only if some stored
// path lies under it; a root with no records that lists nothing is just empty.
std::set<std::string> scan_unreliable_roots(const ExistingRecords& existing, const std::vector<std::string>& root_paths,
                                            const std::map<std::string, long>& per_root_found,
                                            const std::set<std::string>& roots_read_error) {
  std::set<std::string> out = roots_read_error;
  for (const auto& root : root_paths) {
    auto it = per_root_found.find(root);
    if (it != per_root_found.end() && it->second > 0) continue;
    for (const auto& [path, rec] : existing) {
      if (index_store::path_is_under(path, root)) {
        out.insert(root);
        break;
      }
    }
  }
  return out;
}

// A stored path is pruned when it was not listed and lies under no unreliable root.
std::vector<std::string> prune_missing_paths(const ExistingRecords& existing, const std::unordered_set<std::string_view>& seen,
                                             const std::set<std::string>& unreliable_roots) {
  std::vector<std::string> out;
  for (const auto& [path, rec] : existing) {
    if (seen.count(path)) continue;
    bool kept = false;
    for (const auto& root : unreliable_roots) {
      if (index_store::path_is_under(path, root)) {
        kept = true;
        break;
      }
    }
    if (!kept) out.push_back(path);
  }
  // Sorting gives the deletes a fixed order.
  std::sort(out.begin(), out.end());
  return out;
}

Json index_stopped_result(const std::string& mode, const RunCounters& c, double elapsed_sec,
                          const std::vector<std::string>& roots) {
  Json r = Json::object();
  r["running"] = false;
  r["mode"] = mode;
  r["stopped"] = true;
  // processed here is what was counted, fast-skipped files included, and deleted is 0 because a
  // stopped run prunes nothing.
  r["processed"] = c.indexed + c.skipped + c.errors;
  r["total"] = c.total;
  r["indexed"] = c.indexed;
  r["skipped"] = c.skipped;
  r["thumbnailed"] = c.thumbnailed;
  r["region_images"] = c.region_images;
  r["region_tiles"] = c.region_tiles;
  r["cache_removed"] = 0;
  r["preview_cache_mode"] = "bulk";
  r["deleted"] = 0;
  r["errors"] = c.errors;
  r["elapsed_sec"] = round_half_even(elapsed_sec, 2);
  r["roots"] = roots;
  r["message"] = "已停止索引：已完成并保存 " + std::to_string(c.indexed) + " 张，跳过 " + std::to_string(c.skipped) +
                 "，错误 " + std::to_string(c.errors) + "，用时 " + run_detail::format_elapsed(elapsed_sec) +
                 "s；未处理的图下次点“更新索引”会接着来。";
  return r;
}

Json index_library(const std::vector<LibraryRoot>& roots, const std::string& db_path, const StatusCallback& status_callback,
                   const StopTest& should_stop) {
  return run_detail::run_index(normalize_index_roots(roots), db_path, status_callback, should_stop, false, false);
}

Json index_library(const std::string& root, const std::string& db_path, const StatusCallback& status_callback,
                   const StopTest& should_stop) {
  // A single root is indexed as one enabled root.
  return index_library(std::vector<LibraryRoot>{{root, true}}, db_path, status_callback, should_stop);
}

Json index_new_images(const std::vector<LibraryRoot>& roots, const std::string& db_path,
                      const StatusCallback& status_callback, const StopTest& should_stop, bool fill_missing) {
  // Incremental mode; fill_missing decides whether owed thumbnails are filled at the end.
  return run_detail::run_index(normalize_index_roots(roots), db_path, status_callback, should_stop, true, fill_missing);
}

long fill_pending_thumbnails(index_store::Connection& con, const StopTest& should_stop,
                             const std::function<void(long, long, long)>& on_progress) {
  std::vector<std::string> owed_paths;
  {
    // Only owed paths that still have an image row are taken, in path order, and all are read
    // before any row is deleted.
    auto stmt = con.prepare("SELECT p.path FROM pending_thumbs p JOIN images i ON i.path = p.path ORDER BY p.path");
    while (stmt.step()) owed_paths.push_back(stmt.text(0));
  }
  const long owed = long(owed_paths.size());
  long filled = 0, i = 0;
  auto env = file_env();
  for (const auto& path : owed_paths) {
    // A stop leaves the rest owed for a later run.
    if (should_stop && should_stop()) break;
    ++i;
    try {
      FileStatus st = env->stat(path);
      // The owed row is deleted only after stat and the thumbnail both succeed.
      cache::ensure_cached_thumbnail_values(path, st.size, st.mtime_ns, true);
      con.execute("DELETE FROM pending_thumbs WHERE path = ?", path);
      ++filled;
    } catch (const std::exception&) {
      // Still owed; a later run tries again.
    }
    if (i % 20 == 0) {
      con.commit();
      if (on_progress) on_progress(i, owed, filled);
    }
  }
  con.commit();
  if (on_progress) on_progress(owed, owed, filled);
  return filled;
}

}  // namespace kelo::indexing

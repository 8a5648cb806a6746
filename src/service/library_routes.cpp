// The library page's routes: statistics and folder lists, the library and cache roots, the
// folder chooser, starting, stopping and watching index runs, and hiding entries of the
// index error list. Every answer is built from the state's snapshots, so the page's polling
// never waits on a slow network drive.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "app/app_state.h"
#include "app/index_jobs.h"
#include "app/library_config.h"
#include "cache/cache_roots.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/runtime_log.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "indexing/error_log.h"
#include "paths/path_forms.h"
#include "platform/os.h"
#include "search/scopes.h"
#include "service/folder_chooser.h"
#include "service/handler.h"
#include "service/net.h"
#include "service/route_areas.h"

namespace kelo::service {

namespace library_routes_detail {

namespace fs = std::filesystem;

constexpr const char* ABSOLUTE_PATH_ERROR = "请填写绝对路径，例如 D:\\设计素材 或 \\\\服务器\\共享盘\\素材";

// Whether a path is absolute by the rules of the server's own system: Windows forms count
// only on a Windows server.
bool absolute_on_server(const std::string& path) {
  // On Windows the test is delegated to paths::is_windows_path; elsewhere only a leading '/'
  // counts, so a drive path such as D:\x is refused on a non-Windows server.
  if (platform::current_os() == platform::Os::Windows) return paths::is_windows_path(path);
  return !path.empty() && path[0] == '/';
}

// Returns the named member converted by json_text_form and trimmed of surrounding whitespace; a
// missing key gives an empty string, which the callers treat as nothing submitted.
std::string text_field(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return "";
  return std::string(trim_whitespace(json_text_form(*it)));
}

// Keeps the stored order; with enabled_only true the unchecked roots are dropped, which lets the
// log entry record both the full list and the enabled list.
std::vector<std::string> root_paths(const std::vector<LibraryRoot>& roots, bool enabled_only) {
  std::vector<std::string> out;
  for (const LibraryRoot& r : roots)
    if (!enabled_only || r.enabled) out.push_back(r.path);
  return out;
}

// Takes the payload by value and returns it with the three cache keys added, hence the out =
// cache_dirs_into(std::move(out), state) pattern at each caller; cache_dir carries the raw local
// root while the other two carry display forms.
Json cache_dirs_into(Json out, AppState& state) {
  out["cache_dir"] = state.get_local_cache_root();
  out["cloud_cache_dir"] = state.get_cloud_cache_root_display();
  out["local_cache_dir"] = state.get_local_cache_root_display();
  return out;
}

void handle_reindex_mode(Handler& h, const std::string& mode) {
  auto state = h.state();
  const std::string client = h.client_address();
  // A second request while a run is active is logged and answered with the current status instead
  // of an error, so a repeated click does not start a parallel run.
  if (state->index_active()) {
    write_runtime_log("notice", "reindex_ignored", "索引任务已在运行", Json{{"mode", mode}, {"client", client}});
    return h.send_json(state->get_status());
  }
  // When roots_available fails, mark_root_unavailable builds the answer body, which is sent with
  // status 400, and no job is started.
  if (!indexing::roots_available(state->get_roots()))
    return h.send_json(indexing::mark_root_unavailable(*state, mode, "manual"), 400);
  // A non-empty result names which cache path is unset; it is spliced into the error text so the
  // user knows which one to fill in before retrying.
  std::string missing = cache::cache_paths_missing_for_index(*state);
  if (!missing.empty()) {
    return h.send_json(Json{{"error", "请先在「素材库」页选好" + missing +
                                          "预览图缓存路径,再点「更新索引」(留空时不会自动用默认位置)。"},
                            {"message", "未设置预览图缓存路径"}},
                       400);
  }
  write_runtime_log("info", "reindex_requested", "管理员手动启动索引", Json{{"mode", mode}, {"client", client}});
  // Started with trigger "manual"; mode is "full" or "new" as chosen by handle_reindex and
  // handle_reindex_new, and the answer is the status read after this call returns.
  indexing::start_index_job(state, mode, "manual");
  h.send_json(state->get_status());
}

// One handler for both directions: the flag picks the error-log call, the log event and message,
// and the answer key ("ignored" or "restored").
void handle_error_entry(Handler& h, bool ignore) {
  Json body;
  try {
    body = h.read_json_body();
  } catch (const std::exception& e) {
    return h.send_error(400, std::string(ignore ? "忽略参数错误：" : "恢复参数错误：") + e.what());
  }
  // A missing "path" is passed on as json_text_form of a null value; rejecting an unusable path is
  // left to the ignore and unignore calls, whose ValueError becomes a 400.
  std::string path = json_text_form(body.contains("path") ? body["path"] : Json());
  std::string normalized;
  try {
    normalized = ignore ? indexing::ignore_index_error_path(path) : indexing::unignore_index_error_path(path);
  } catch (const ValueError& e) {
    return h.send_error(400, e.what());
  }
  write_runtime_log("info", ignore ? "index_error_ignored" : "index_error_restored",
                    ignore ? "已忽略索引错误" : "已恢复索引错误显示",
                    Json{{"path", normalized}, {"client", h.client_address()}});
  // The answer carries the path as returned by the error log rather than as sent, plus the whole
  // refreshed error list, so the page can redraw without another request.
  h.send_json(Json{{"ok", true}, {ignore ? "ignored" : "restored", normalized},
                   {"index_errors", indexing::read_index_errors()}});
}

}  // namespace library_routes_detail

using namespace library_routes_detail;

// Built from nonblocking reads: index counts and cache counts come from values the state already
// holds, with a flag telling whether a recount is still in progress.
void handle_stats(Handler& h) {
  auto state = h.state();
  const std::vector<LibraryRoot> roots = state->get_roots();
  const std::string primary = state->get_root();
  const paths::ShareMappings mappings = state->get_share_mappings();
  const std::vector<std::string> missing = indexing::missing_enabled_roots(roots);
  // Counts are keyed by root path; a root may be absent from the map or map to an empty optional,
  // and both cases mean its count is not known.
  auto [counts, refreshing] = state->get_index_counts_nonblocking(roots);

  const std::set<std::string> missing_set(missing.begin(), missing.end());
  std::set<std::string> used_labels;
  Json per_root = Json::array();
  long long total = 0;
  bool any_unknown = false;
  int enabled_count = 0;
  for (const LibraryRoot& root : roots) {
    // Each label is computed with the set of labels already given to earlier roots and then added
    // to that set, so every later root sees all earlier labels.
    std::string label = search::library_root_label(root.path, &used_labels);
    used_labels.insert(label);
    auto it = counts.find(root.path);
    std::optional<long long> count = it == counts.end() ? std::nullopt : it->second;
    // Only enabled roots add to enabled_count and total; a disabled root still appears in per_root
    // with whatever count it has.
    if (root.enabled) {
      ++enabled_count;
      if (count) {
        total += *count;
      } else {
        any_unknown = true;
      }
    }
    // A disabled root always reports available true, since only enabled roots are checked by
    // missing_enabled_roots; indexed_count is JSON null when the count is unknown.
    per_root.push_back(Json{{"label", label},
                            {"path", root.path},
                            {"enabled", root.enabled},
                            {"available", !root.enabled || !missing_set.count(root.path)},
                            {"indexed_count", count ? Json(*count) : Json()}});
  }
  // A null count while a recount runs means "not known yet", not zero.
  Json indexed = refreshing && any_unknown ? Json() : Json(total);
  const bool available = indexing::roots_available(roots);

  Json status = state->get_status();
  Json cache_counts;
  // While a run is active, cache counts come from the status the job publishes if it holds an
  // object under "cache_counts"; otherwise the state's held counts are read without waiting.
  if (state->index_active() && status.contains("cache_counts") && status["cache_counts"].is_object()) {
    cache_counts = status["cache_counts"];
  } else {
    cache_counts = state->get_cache_counts_nonblocking();
  }
  Json mapping_entries = Json::array();
  for (const auto& m : mappings) mapping_entries.push_back(paths::share_mapping_entry(m));
  // A positive interval means automatic indexing is on; zero or less reports it off, e.g. 0 gives
  // {"enabled": false, "interval_sec": 0}.
  const long interval = settings().auto_index_interval_seconds;

  // root_exists and roots_available carry the same flag.
  Json out{{"root", primary},
           {"roots", roots_payload(roots)},
           {"root_count", roots.size()},
           {"enabled_root_count", enabled_count},
           {"missing_roots", missing},
           {"root_exists", available},
           {"roots_available", available},
           {"indexed_count", indexed},
           {"index_counts_refreshing", refreshing},
           {"per_root", per_root},
           {"db_path", state->db_path()}};
  out = cache_dirs_into(std::move(out), *state);
  out["cache_missing"] = cache::cache_paths_missing_for_index(*state);
  out["cache_counts"] = cache_counts;
  // The folder chooser opens a window on the server, so it is offered only to requests from the
  // server machine; handle_pick_folder applies the same test.
  out["can_pick_folder"] = is_local_client(h.client_address());
  out["auto_index"] = Json{{"enabled", interval > 0}, {"interval_sec", interval}};
  // share_mapping keeps only the first mapping, or null when there is none; share_mappings lists
  // them all.
  out["share_mapping"] = mapping_entries.empty() ? Json() : mapping_entries[0];
  out["share_mappings"] = mapping_entries;
  out["index_status"] = status;
  h.send_json(out);
}

// The scope listing is asked for with an empty scope id, the same top level that
// handle_scope_children returns when no scope_id is given.
void handle_folders(Handler& h) {
  auto state = h.state();
  const std::vector<LibraryRoot> roots = state->get_roots();
  h.send_json(Json{{"root", state->get_root()},
                   {"roots", roots_payload(roots)},
                   {"folders", search::list_scope_options(roots, state->db_path())},
                   {"scope", search::list_scope_children(roots, "", state->db_path())}});
}

// A missing scope_id becomes the empty id; an id that list_scope_children rejects with ValueError
// is answered 400.
void handle_scope_children(Handler& h) {
  auto state = h.state();
  std::string scope_id = h.query("scope_id").value_or("");
  Json payload;
  try {
    payload = search::list_scope_children(state->get_roots(), scope_id, state->db_path());
  } catch (const ValueError& e) {
    return h.send_error(400, e.what());
  }
  h.send_json(payload);
}

// Replaces every configured root with one enabled root; refused with 409 while an index run is
// active.
void handle_set_root(Handler& h) {
  auto state = h.state();
  if (state->index_active()) return h.send_error(409, "正在更新索引，请等完成后再切换素材库路径");
  Json body;
  try {
    body = h.read_json_body();
  } catch (const std::exception& e) {
    return h.send_error(400, std::string("路径提交格式错误：") + e.what());
  }
  std::string raw = text_field(body, "root");
  if (raw.empty()) return h.send_error(400, "请填写素材库路径");
  std::string root;
  try {
    // The raw text is normalized as a submitted root and then passed through expand_user; either
    // step may throw ValueError, answered 400.
    root = expand_user(normalize_submitted_root_path(raw));
  } catch (const ValueError& e) {
    return h.send_error(400, e.what());
  }
  if (!absolute_on_server(root)) return h.send_error(400, ABSOLUTE_PATH_ERROR);
  // Both filesystem checks use the error_code overloads, so an unreachable path yields false and a
  // 400 rather than an exception.
  std::error_code ec;
  if (!fs::exists(root, ec)) return h.send_error(400, "路径不存在：" + root);
  if (!fs::is_directory(root, ec)) return h.send_error(400, "路径不是文件夹：" + root);

  // The state is updated first, then the config is saved, and the index status is reset so the
  // next poll does not show the old root's run.
  state->set_roots({LibraryRoot{root, true}});
  save_configured_root(root);
  write_runtime_log("info", "root_updated", "素材库路径已更新", Json{{"root", root}, {"client", h.client_address()}});
  state->replace_status(initial_index_status());

  Json out{{"root", root},
           {"roots", roots_payload(state->get_roots())},
           {"root_exists", true},
           {"indexed_count", search::count_indexed(state->db_path(), root)}};
  out = cache_dirs_into(std::move(out), *state);
  // Uses get_cache_counts rather than the nonblocking read that handle_stats uses.
  out["cache_counts"] = state->get_cache_counts(0);
  out["folders"] = search::list_first_level_folders(root, state->db_path());
  h.send_json(out);
}

// Unlike handle_set_root, this works during an index run, but then only as additions: every root
// enabled now must still be enabled in the new list, compared through root_dedupe_key rather than
// raw path text.
void handle_set_roots(Handler& h) {
  auto state = h.state();
  // Read once, before parsing; the same value decides the 409 check, whether the status is reset,
  // and index_running and message in the answer.
  const bool running = state->index_active();
  std::vector<LibraryRoot> roots;
  try {
    roots = parse_library_roots_payload(h.read_json_body());
  } catch (const std::exception& e) {
    // Malformed JSON, a refused list and a path naming a file all land here.
    return h.send_error(400, std::string("素材库路径不可用：") + e.what());
  }
  // E.g. with roots A and B enabled during a run, sending A, B, C passes; sending A alone, or B
  // unchecked, returns 409 and nothing is saved.
  if (running) {
    std::set<std::string> sent;
    for (const LibraryRoot& r : roots)
      if (r.enabled) sent.insert(root_dedupe_key(r.path));
    for (const LibraryRoot& r : state->get_roots()) {
      if (r.enabled && !sent.count(root_dedupe_key(r.path))) {
        return h.send_error(409,
                            "正在更新索引，暂时不能移除或取消勾选素材库路径；可等索引完成后再调整"
                            "（索引期间仍可继续新增文件夹）。");
      }
    }
  }
  state->set_roots(roots);
  save_configured_roots(roots);
  write_runtime_log("info", "roots_updated", "素材库路径已更新",
                    Json{{"roots", root_paths(roots, false)},
                         {"enabled_roots", root_paths(roots, true)},
                         {"client", h.client_address()}});
  // The status is reset only when no run is active, so a running job's progress stays visible.
  if (!running) state->replace_status(initial_index_status());

  const std::vector<LibraryRoot> now = state->get_roots();
  const bool available = indexing::roots_available(now);
  std::vector<LibraryRoot> enabled;
  for (const LibraryRoot& r : now)
    if (r.enabled) enabled.push_back(r);
  // The indexed count covers just the enabled roots, so unchecked roots do not add to it.
  Json out{{"root", state->get_root()},
           {"roots", roots_payload(now)},
           {"root_exists", available},
           {"roots_available", available},
           {"missing_roots", indexing::missing_enabled_roots(now)},
           {"indexed_count", search::count_indexed_roots(state->db_path(), std::optional(enabled))}};
  out = cache_dirs_into(std::move(out), *state);
  out["cache_counts"] = state->get_cache_counts(0);
  out["folders"] = search::list_scope_options(now, state->db_path());
  out["index_running"] = running;
  out["message"] = running ? "素材库路径已保存；当前索引任务继续使用旧路径，下次更新索引会使用新路径" : "素材库路径已保存";
  h.send_json(out);
}

// "kind" equal to "cloud" in any letter case selects the cloud root; anything else, including no
// kind, selects the local root.
void handle_set_cache_root(Handler& h) {
  auto state = h.state();
  if (state->index_active()) return h.send_error(409, "正在更新索引，请等完成后再切换预览图缓存路径");
  Json body;
  try {
    body = h.read_json_body();
  } catch (const std::exception& e) {
    return h.send_error(400, std::string("路径提交格式错误：") + e.what());
  }
  std::string cache_root = text_field(body, "cache_root");
  const bool cloud = ascii_lower(text_field(body, "kind")) == "cloud";
  const std::string kind = cloud ? "cloud" : "local";
  const std::string kind_word = cloud ? "云盘" : "本机";
  const std::string client = h.client_address();

  // An empty path restores the default: the default root goes into the state with false as second
  // argument and an empty value is saved; the cloud default is derived from the current roots and
  // share mappings.
  if (cache_root.empty()) {
    if (cloud) {
      auto mappings = state->get_share_mappings();
      state->set_cloud_cache_root(cache::default_cloud_cache_root(state->get_roots(), &mappings), false);
      save_configured_cloud_cache_root("");
    } else {
      state->set_local_cache_root(cache::default_local_cache_root(), false);
      save_configured_local_cache_root("");
    }
    write_runtime_log("info", "cache_root_cleared", kind_word + "预览图缓存路径已清空(恢复默认)",
                      Json{{"kind", kind}, {"client", client}});
  } else {
    cache_root = expand_user(cache_root);
    if (!absolute_on_server(cache_root)) return h.send_error(400, ABSOLUTE_PATH_ERROR);
    try {
      // ensure_cache_root may throw for a path it cannot use; that becomes a 400 and nothing is
      // stored.
      ensure_cache_root(cache_root);
    } catch (const std::exception& e) {
      return h.send_error(400, std::string("预览图缓存路径不可用：") + e.what());
    }
    if (cloud) {
      // An explicit path is set with true and saved as given after expand_user.
      state->set_cloud_cache_root(cache_root, true);
      save_configured_cloud_cache_root(cache_root);
    } else {
      state->set_local_cache_root(cache_root, true);
      save_configured_local_cache_root(cache_root);
    }
    write_runtime_log("info", "cache_root_updated", kind_word + "预览图缓存路径已更新",
                      Json{{"cache_root", cache_root}, {"kind", kind}, {"client", client}});
  }
  // cache_dir echoes the submitted path, which is empty after a clear; the effective roots are in
  // the two display fields, and the migration object always reports that no files moved.
  Json out{{"kind", kind}, {"cache_dir", cache_root}};
  out["cloud_cache_dir"] = state->get_cloud_cache_root_display();
  out["local_cache_dir"] = state->get_local_cache_root_display();
  out["root"] = state->get_root();
  out["roots"] = roots_payload(state->get_roots());
  out["cache_counts"] = state->get_cache_counts(0);
  out["migration"] = Json{{"migrated", false}, {"to", cache_root}, {"files", 0}};
  h.send_json(out);
}

// Any unreadable body answers has_cache false instead of an error, and an empty path is never
// probed.
void handle_cache_probe(Handler& h) {
  Json body;
  try {
    body = h.read_json_body();
  } catch (const std::exception&) {
    return h.send_json(Json{{"has_cache", false}});
  }
  std::string path = text_field(body, "path");
  h.send_json(Json{{"has_cache", !path.empty() && cache::cache_root_has_cache(path)}});
}

// Only a request from the server machine may open the dialog, as it appears on the server's
// screen; others get 403.
void handle_pick_folder(Handler& h) {
  if (!is_local_client(h.client_address()))
    return h.send_error(403, "只有服务器本机可以弹出文件夹选择窗口；同事电脑请直接复制粘贴服务器路径");
  Json body;
  try {
    body = h.read_json_body();
  } catch (const std::exception& e) {
    return h.send_error(400, std::string("选择文件夹参数错误：") + e.what());
  }
  auto state = h.state();
  const std::string kind = text_field(body, "kind");
  const std::string path = text_field(body, "path");
  std::string root = text_field(body, "root");
  std::string prompt, start;
  // Start folder fallbacks: for "root", path, then root, then the current primary root; for
  // "cache", path, then the local cache root, then root, then the primary root.
  if (kind == "root") {
    prompt = "选择素材库文件夹";
    start = !path.empty() ? path : !root.empty() ? root : state->get_root();
  } else if (kind == "cache") {
    prompt = "选择预览图缓存文件夹";
    std::string local = state->get_local_cache_root();
    start = !path.empty() ? path : !local.empty() ? local : !root.empty() ? root : state->get_root();
  } else {
    return h.send_error(400, "未知的文件夹选择类型");
  }
  Json result;
  try {
    // A failure of the dialog itself is answered 500 with the exception text.
    result = choose_folder_dialog(prompt, start);
  } catch (const std::exception& e) {
    return h.send_error(500, e.what());
  }
  h.send_json(result);
}

void handle_reindex(Handler& h) { handle_reindex_mode(h, "full"); }
void handle_reindex_new(Handler& h) { handle_reindex_mode(h, "new"); }

// Drops both held counts, then calls the nonblocking getters and discards what they return; the
// answer does not wait for new counts.
void handle_refresh_counts(Handler& h) {
  auto state = h.state();
  state->invalidate_cache_counts();
  state->invalidate_index_counts();
  state->get_cache_counts_nonblocking(0);
  state->get_index_counts_nonblocking(state->get_roots());
  h.send_json(Json{{"ok", true}, {"message", "正在后台重新计算素材库文件数和预览图数…"}});
}

// Stopping is only requested: the run is flagged and a status message set, and the answer is the
// status at that moment, not after the job ends. With nothing running, the current status comes
// back with its message replaced.
void handle_stop_index(Handler& h) {
  auto state = h.state();
  if (!state->index_active()) {
    Json status = state->get_status();
    status["message"] = "当前没有正在进行的索引";
    return h.send_json(status);
  }
  state->request_index_stop();
  state->set_status(
      Json{{"message", "正在停止索引，请稍候…（已完成的部分会保留，未处理的下次点“更新索引”会接着来）"}});
  h.send_json(state->get_status());
}

// Both routes share handle_error_entry; only the flag differs.
void handle_ignore_index_error(Handler& h) { handle_error_entry(h, true); }
void handle_unignore_index_error(Handler& h) { handle_error_entry(h, false); }

}  // namespace kelo::service

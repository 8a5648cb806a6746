/*
 * Keeps the error list of the last index run and the user's dismissed paths in the data directory.
 * A run calls reset_index_error_log first, then record_index_error for each failure, which appends
 * one JSON line and keeps at most INDEX_ERROR_SAMPLE_LIMIT samples in memory, and finally
 * write_index_error_summary. The dismissed file is read tolerantly in several shapes and always
 * rewritten whole in the "items" shape; add and remove hold one mutex around the load, change and
 * write. read_index_errors filters the log, or the summary's samples when the log is gone, by the
 * dismissed paths and builds the view payload.
 */
#include "indexing/error_log.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/errors.h"
#include "core/fs_util.h"
#include "core/data_dir.h"
#include "indexing/path_text.h"
#include "core/text_util.h"

namespace kelo::indexing {

namespace error_log_detail {

// Serialises changes of the dismissed-paths file between request threads.
std::mutex g_ignored_mutex;

fs::path error_dir() { return data_dir(); }

// Numbers pass through and booleans become 1 or 0. Strings are trimmed and must parse completely:
// " 12.5 " gives 12.5, while "12x" and "" give nothing.
std::optional<double> as_real(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    std::string t = std::string(trim_whitespace(v.get<std::string>()));
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    if (end == t.c_str() + t.size()) return d;
  }
  return std::nullopt;
}

// The name is taken from the normalised path. When no time is given, the entry is stamped with the
// current time.
Json make_ignored_entry(const std::string& raw_path, std::optional<double> ignored_at) {
  std::string p = normalize_error_path(raw_path);
  Json e = Json::object();
  e["path"] = p;
  e["name"] = p.empty() ? "" : last_path_component(p);
  e["ignored_at"] = ignored_at ? *ignored_at : now_seconds();
  return e;
}

// Entries newest first, then by path descending.
std::vector<Json> sorted_ignored(const Json& items) {
  std::vector<Json> list;
  // Only the values are kept; the object's keys are dropped.
  for (const auto& [k, v] : items.items()) list.push_back(v);
  std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
    // A missing or unparsable time counts as 0, so such entries sort last.
    double ta = as_real(a.value("ignored_at", Json())).value_or(0);
    double tb = as_real(b.value("ignored_at", Json())).value_or(0);
    if (ta != tb) return ta > tb;
    // On equal times, paths compare descending, so "/b" comes before "/a".
    return a.value("path", std::string()) > b.value("path", std::string());
  });
  return list;
}

void write_ignored(const Json& items) {
  Json out = Json::object();
  out["items"] = Json::array();
  for (const Json& e : sorted_ignored(items)) {
    // Each entry is rebuilt on write, so paths are normalised again and names re-derived.
    out["items"].push_back(make_ignored_entry(e.value("path", std::string()), as_real(e.value("ignored_at", Json()))));
  }
  write_file_atomic(ignored_index_errors_path(), dump_json_pretty(out) + "\n");
}

// Null gives "", a string gives its text, and anything else gives its compact JSON, e.g. 42 gives
// "42".
std::string text_of(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return dump_json_compact(v);
}

}  // namespace error_log_detail

IndexFailure IndexFailure::from(const std::exception& e) { return {error_type_name(e), e.what()}; }

fs::path index_error_log_path() { return error_log_detail::error_dir() / "last_index_errors.jsonl"; }
fs::path index_error_summary_path() { return error_log_detail::error_dir() / "last_index_errors.json"; }
fs::path ignored_index_errors_path() { return error_log_detail::error_dir() / "ignored_index_errors.json"; }

// ASCII lowercasing makes the English markers case-insensitive. The non-ASCII marker is unaffected
// by it and is matched as written.
bool is_skippable_missing_file(std::string_view error_text) {
  std::string lower = ascii_lower(error_text);
  return lower.find("cannot identify image file") != std::string::npos ||
         lower.find("no such file or directory") != std::string::npos ||
         lower.find("系统找不到") != std::string::npos;
}

bool is_skippable_missing_file(const IndexFailure& error) {
  // This type counts as skippable whatever its message says.
  if (error.type == "FileNotFoundError") return true;
  return is_skippable_missing_file(error.message);
}

fs::path reset_index_error_log() {
  std::error_code ec;
  // Errors land in `ec` and are dropped, so absent files are no problem.
  fs::remove(index_error_log_path(), ec);
  fs::remove(index_error_summary_path(), ec);
  return index_error_log_path();
}

void record_index_error(const std::string& path, const IndexFailure& error, const fs::path& error_log, Json& samples) {
  Json entry = Json::object();
  entry["path"] = path;
  entry["type"] = error.type;
  entry["error"] = error.message;
  entry["time"] = now_seconds();
  // A samples value that is not an array, such as null, starts over as an empty array.
  if (!samples.is_array()) samples = Json::array();
  // Past the limit, entries reach only the log file, not the samples.
  if (samples.size() < INDEX_ERROR_SAMPLE_LIMIT) samples.push_back(entry);
  try {
    std::error_code ec;
    fs::create_directories(error_log.parent_path(), ec);
    std::ofstream out(error_log, std::ios::app | std::ios::binary);
    // An ofstream that failed to open does not throw here, so the line is lost silently.
    out << dump_json_compact(entry) << '\n';
  } catch (const std::exception&) {
    // The run goes on without this line.
  }
}

void write_index_error_summary(long error_count, const fs::path& error_log, const Json& samples) {
  // With no errors no summary is written, and the one removed by the reset stays absent.
  if (error_count <= 0) return;
  Json out = Json::object();
  out["count"] = error_count;
  out["log"] = error_log.string();
  out["samples"] = samples.is_array() ? samples : Json::array();
  write_file_atomic(index_error_summary_path(), dump_json_pretty(out) + "\n");
}

std::string normalize_error_path(const std::string& path) {
  std::string t = std::string(trim_whitespace(path));
  if (t.empty()) return "";
  return lexical_normpath(expand_user(t));
}

Json load_ignored_index_error_items() {
  using namespace error_log_detail;
  Json items = Json::object();
  Json doc;
  try {
    // A missing or unparsable file yields no dismissed paths.
    doc = parse_json(read_file(ignored_index_errors_path()));
  } catch (const std::exception&) {
    return items;
  }
  Json raw = Json::array();
  if (doc.is_object()) {
    auto it = doc.find("items");
    // A non-empty, non-null "items" wins, then "paths", then whatever "items" holds. So {"items":
    // [], "paths": ["/a"]} reads "/a". A top-level array is taken as it is.
    if (it != doc.end() && !(it->is_array() && it->empty()) && !it->is_null()) {
      raw = *it;
    } else if (doc.contains("paths")) {
      raw = doc["paths"];
    } else if (it != doc.end()) {
      raw = *it;
    }
  } else {
    raw = doc;
  }
  if (!raw.is_array()) return items;
  for (const Json& item : raw) {
    std::string p;
    std::optional<double> at;
    if (item.is_object()) {
      // Object entries keep their time. Bare strings have none, so they are stamped with the
      // current time.
      p = std::string(trim_whitespace(text_of(item.value("path", Json()))));
      at = as_real(item.value("ignored_at", Json()));
    } else if (item.is_string()) {
      p = std::string(trim_whitespace(item.get<std::string>()));
    } else {
      continue;
    }
    Json e = make_ignored_entry(p, at);
    std::string key = e["path"].get<std::string>();
    // Entries whose path trims to empty are dropped.
    if (key.empty()) continue;
    items.erase(key);
    // When a path appears twice, the later entry replaces the earlier one.
    items[key] = std::move(e);
  }
  return items;
}

std::string ignore_index_error_path(const std::string& path) {
  std::string p = normalize_error_path(path);
  if (p.empty()) throw ValueError("没有收到要忽略的错误路径");
  // The lock spans load, change and write, so two concurrent requests cannot overwrite each
  // other's change.
  std::lock_guard lock(error_log_detail::g_ignored_mutex);
  Json items = load_ignored_index_error_items();
  // Re-dismissing a path replaces its entry and so refreshes ignored_at.
  items.erase(p);
  items[p] = error_log_detail::make_ignored_entry(p, now_seconds());
  error_log_detail::write_ignored(items);
  return p;
}

std::string unignore_index_error_path(const std::string& path) {
  std::string p = normalize_error_path(path);
  if (p.empty()) throw ValueError("没有收到要恢复的错误路径");
  std::lock_guard lock(error_log_detail::g_ignored_mutex);
  Json items = load_ignored_index_error_items();
  items.erase(p);
  // The file is rewritten even when the path was not listed.
  error_log_detail::write_ignored(items);
  return p;
}

Json read_index_errors(int limit) {
  using namespace error_log_detail;
  // Limits below 1 become 1, so 0 or -5 shows one entry of each list.
  const size_t n = size_t(std::max(1, limit));
  Json ignored = load_ignored_index_error_items();
  std::vector<Json> raw;
  const fs::path log = index_error_log_path();
  std::error_code ec;
  // The line log is preferred; the summary's samples are read only when no log file exists.
  if (fs::exists(log, ec)) {
    try {
      std::string text = read_file(log);
      size_t start = 0;
      while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A final line without a newline is still read.
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        // Non-throwing parse: blank or corrupt lines are skipped, not fatal.
        Json v = Json::parse(line, nullptr, false);
        if (!v.is_discarded() && v.is_object()) raw.push_back(std::move(v));
      }
    } catch (const std::exception&) {
      // If reading fails, nothing from the log is used.
      raw.clear();
    }
  } else if (fs::exists(index_error_summary_path(), ec)) {
    try {
      Json summary = parse_json(read_file(index_error_summary_path()));
      if (summary.is_object() && summary.contains("samples") && summary["samples"].is_array())
        for (const Json& s : summary["samples"])
          if (s.is_object()) raw.push_back(s);
    } catch (const std::exception&) {
      raw.clear();
    }
  }
  std::vector<Json> visible;
  for (const Json& r : raw) {
    std::string p = text_of(r.value("path", Json()));
    std::string q = normalize_error_path(p);
    // Dismissed entries match by normalised path. A path that normalises to "" is never filtered
    // out and is shown raw.
    if (!q.empty() && ignored.contains(q)) continue;
    std::string shown = q.empty() ? p : q;
    std::string type = text_of(r.value("type", Json()));
    std::string err = text_of(r.value("error", Json()));
    Json e = Json::object();
    e["path"] = shown;
    e["name"] = p.empty() ? "" : last_path_component(shown);
    e["type"] = type.empty() ? "Error" : type;
    e["error"] = err;
    // The message falls back from the error text, to the type, to a fixed text.
    e["message"] = !err.empty() ? err : (!type.empty() ? type : "处理失败");
    e["time"] = r.value("time", Json());
    visible.push_back(std::move(e));
  }
  Json payload = Json::object();
  payload["count"] = visible.size();
  Json entries = Json::array();
  // The view shows the last n visible entries: with 250 visible and a limit of 200, it shows
  // indices 50 to 249 and sets has_more.
  size_t first = visible.size() > n ? visible.size() - n : 0;
  for (size_t i = first; i < visible.size(); ++i) entries.push_back(visible[i]);
  payload["entries"] = std::move(entries);
  // Dismissed entries are listed newest first and cut to the first n.
  std::vector<Json> ig = sorted_ignored(ignored);
  payload["ignored_count"] = ig.size();
  Json ig_entries = Json::array();
  for (size_t i = 0; i < ig.size() && i < n; ++i) ig_entries.push_back(ig[i]);
  payload["ignored_entries"] = std::move(ig_entries);
  payload["ignored_has_more"] = ig.size() > n;
  payload["log"] = log.string();
  payload["has_more"] = visible.size() > n;
  return payload;
}

}  // namespace kelo::indexing

/*
 * Loads, normalises and saves the library roots, cache roots and auto-index switch kept in
 * config.json. Every access takes g_config_mutex. Saves go through update_config, which re-reads
 * the whole object, changes only its own keys and writes it back. Root texts pass through
 * normalize_root_config_path and then dedupe_library_roots, both when read from the file and when
 * submitted in a request. load_configured_paths combines the file's roots with a fallback, and
 * sends a legacy single cache root to the cloud or local slot. roots_payload stats only paths this
 * machine can resolve.
 */
#include "app/library_config.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "cache/cache_roots.h"
#include "core/data_dir.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/text_util.h"
#include "paths/path_forms.h"
#include "platform/os.h"

namespace kelo {

namespace library_config_detail {

// Serialises every read-modify-write of config.json, so that concurrent saves each see the
// previous one's keys.
std::mutex g_config_mutex;

// Thrown by normalize_submitted_root_path when a typed path normalises to "".
const char* const kRelativeRootMessage = "请填写绝对路径，例如 D:\\设计素材 或 \\\\服务器\\共享盘\\素材";

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Absolute by the rules of the server's own system.
bool is_absolute_on_server(const std::string& path) {
  if (path.empty()) return false;
  // On Windows, a path starting with either separator counts as absolute, and so does any form
  // paths::is_windows_path accepts.
  if (platform::current_os() == platform::Os::Windows)
    return path[0] == '/' || path[0] == '\\' || paths::is_windows_path(path);
  // On other systems only "/" paths are absolute, so "D:\x" is not absolute here.
  return path[0] == '/';
}

// Whether the path can be looked at on this machine: a Windows form means nothing to the
// file system of a macOS or Linux server (it would be taken as a relative name).
bool can_stat_here(const std::string& path) {
  if (path.empty()) return false;
  if (path[0] == '/') return true;
  // A Windows form on macOS or Linux returns false, so roots_payload reports it as neither
  // existing nor a folder instead of statting a relative name.
  return platform::current_os() == platform::Os::Windows && is_absolute_on_server(path);
}

Json read_config_unlocked() {
  try {
    // Read and parse failures are caught alike. A later update_config then writes only the keys
    // its change sets, so anything else in a broken file is lost.
    Json parsed = parse_json(read_file(config_path()));
    if (parsed.is_object()) return parsed;
  } catch (const std::exception&) {
  }
  return Json::object();
}

void write_config_unlocked(const Json& config) {
  prepare_data_dir_once();
  write_file_atomic(config_path(), dump_json_pretty(config));
}

// Applies `change` to the file's object under the lock and writes the result.
void update_config(const std::function<void(Json&)>& change) {
  // The lock covers read, change and write together, so two saves cannot both read the old file
  // and have the later write drop the earlier one's key.
  std::lock_guard lock(g_config_mutex);
  Json config = read_config_unlocked();
  change(config);
  write_config_unlocked(config);
}

// A configured cache-root text: "" (not chosen) unless it names an absolute folder.
std::pair<std::string, bool> clean_cache_root_text(const std::string& text) {
  if (text.empty()) return {"", false};
  std::string expanded = expand_user(text);
  // A text still relative after "~" expansion is dropped, e.g. "cache" gives {"", false}, and the
  // caller falls back to its default.
  if (!is_absolute_on_server(expanded)) return {"", false};
  return {expanded, true};
}

// Path and switch of one element of a `roots` value.
LibraryRoot raw_root_entry(const Json& item) {
  if (item.is_object()) {
    LibraryRoot root;
    // A missing "path" gives "", which normalisation then drops. A non-string such as 5 becomes
    // "5" through json_text_form.
    root.path = item.contains("path") ? std::string(trim_whitespace(json_text_form(item["path"]))) : "";
    // An absent switch means on. The string "false" also means on under json_truth.
    root.enabled = item.contains("enabled") ? json_truth(item["enabled"]) : true;
    return root;
  }
  // A plain-text element is an enabled root: "D:\a" gives {"D:\a", true}.
  return LibraryRoot{std::string(trim_whitespace(json_text_form(item))), true};
}

// Always writes the object form, even for roots that were read as plain texts.
Json roots_json(const std::vector<LibraryRoot>& roots) {
  Json list = Json::array();
  for (const LibraryRoot& r : roots) {
    Json entry = Json::object();
    entry["path"] = r.path;
    entry["enabled"] = r.enabled;
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace library_config_detail

using namespace library_config_detail;

std::filesystem::path config_path() { return data_dir() / CONFIG_FILE_NAME; }

Json read_config() {
  std::lock_guard lock(g_config_mutex);
  return read_config_unlocked();
}

void write_config(const Json& config) {
  std::lock_guard lock(g_config_mutex);
  write_config_unlocked(config);
}

bool json_truth(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<long long>() != 0;
  if (value.is_number_unsigned()) return value.get<unsigned long long>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

std::string json_text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return dump_json_compact(value);
}

bool load_auto_index_enabled() {
  Json config = read_config();
  // A file without the key leaves auto-indexing on.
  return config.contains("auto_index_enabled") ? json_truth(config["auto_index_enabled"]) : true;
}

void save_auto_index_enabled(bool enabled) {
  update_config([&](Json& config) { config["auto_index_enabled"] = enabled; });
}

std::string normalize_root_config_path(const std::string& raw) {
  std::string text = std::string(trim_whitespace(raw));
  if (text.empty()) return "";
  // Bare drive with only separators after it: "d:/" has size 3 and nothing but separators from
  // index 2, so it becomes "D:\".
  if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':' &&
      text.find_first_not_of("/\\", 2) == std::string::npos) {
    char letter = static_cast<char>(text[0] >= 'a' ? text[0] - 'a' + 'A' : text[0]);
    return std::string(1, letter) + ":\\";
  }
  // Windows forms and "/" paths get no expansion or server-side check, so "E:\x\" is kept on Linux
  // as "E:\x", and "/mnt/lib//" becomes "/mnt/lib".
  if (paths::is_windows_path(text) || text[0] == '/') {
    while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    return text;
  }
  // Only the remaining texts are expanded: "~/lib" becomes absolute, while "lib" gives "".
  std::string expanded = expand_user(text);
  return is_absolute_on_server(expanded) ? expanded : "";
}

std::string root_dedupe_key(const std::string& path) {
  if (paths::is_windows_path(path)) return paths::normalize_windows_path(path);
  if (!path.empty() && path[0] == '/') {
    std::string_view text(path);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return paths::casefold(text);
  }
  return paths::casefold(expand_user(path));
}

std::vector<LibraryRoot> dedupe_library_roots(const std::vector<LibraryRoot>& roots) {
  std::vector<LibraryRoot> kept;
  std::vector<std::string> keys;
  for (const LibraryRoot& root : roots) {
    std::string key = root_dedupe_key(root.path);
    // Linear search over the keys gathered so far, so the cost grows with the square of the list
    // length.
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it == keys.end()) {
      keys.push_back(std::move(key));
      kept.push_back(root);
    } else if (root.enabled) {
      kept[static_cast<size_t>(it - keys.begin())].enabled = true;
    }
  }
  return kept;
}

std::vector<LibraryRoot> normalize_library_roots(const Json& raw, const std::string& fallback) {
  std::vector<LibraryRoot> roots;
  if (raw.is_array()) {
    for (const Json& item : raw) {
      LibraryRoot root = raw_root_entry(item);
      root.path = normalize_root_config_path(root.path);
      // Unusable entries are dropped silently here, while parse_library_roots_payload throws for
      // them.
      if (!root.path.empty()) roots.push_back(std::move(root));
    }
  }
  // The fallback is used only when no entry survives; it is never merged with usable roots.
  if (roots.empty()) {
    std::string path = normalize_root_config_path(fallback);
    if (!path.empty()) roots.push_back(LibraryRoot{path, true});
  }
  return dedupe_library_roots(roots);
}

std::string primary_library_root_path(const std::vector<LibraryRoot>& roots) {
  for (const LibraryRoot& r : roots)
    if (r.enabled) return r.path;
  // When every root is disabled, the first one's path is still returned.
  return roots.empty() ? "" : roots.front().path;
}

LoadedConfig load_configured_paths(const std::string& fallback_root, const CloudPathTest& is_cloud) {
  Json config = read_config();
  auto text_of = [&](const char* key) {
    return config.contains(key) ? std::string(trim_whitespace(json_text_form(config[key]))) : std::string();
  };
  std::string fallback = text_of("root");
  // The file's "root" key wins over the fallback_root option.
  if (fallback.empty()) fallback = fallback_root;

  LoadedConfig loaded;
  loaded.roots = normalize_library_roots(config.contains("roots") ? config["roots"] : Json(), fallback);

  std::string cloud = text_of("cloud_cache_root");
  std::string local = text_of("local_cache_root");
  // The legacy key is read only when both new keys are blank. With no is_cloud test it goes to the
  // local slot, e.g. "cache_root" with is_cloud true fills cloud.
  if (cloud.empty() && local.empty()) {
    std::string legacy = text_of("cache_root");
    if (!legacy.empty()) (is_cloud && is_cloud(legacy) ? cloud : local) = legacy;
  }
  std::tie(loaded.cloud_cache_root, loaded.cloud_cache_custom) = clean_cache_root_text(cloud);
  std::tie(loaded.local_cache_root, loaded.local_cache_custom) = clean_cache_root_text(local);
  return loaded;
}

LoadedConfig load_configured_paths(const std::string& fallback_root) {
  const paths::ShareMappings no_mappings;
  return load_configured_paths(fallback_root,
                               [&](const std::string& path) { return cache::is_cloud_path(path, &no_mappings); });
}

void save_configured_roots(const std::vector<LibraryRoot>& roots) {
  std::vector<LibraryRoot> unique = dedupe_library_roots(roots);
  update_config([&](Json& config) {
    config["roots"] = roots_json(unique);
    // "root" is kept in step with the list; load_configured_paths reads it back as the fallback.
    config["root"] = primary_library_root_path(unique);
  });
}

// Replaces the whole list with this one enabled root.
void save_configured_root(const std::string& path) { save_configured_roots({LibraryRoot{path, true}}); }

void save_configured_cloud_cache_root(const std::string& root) {
  update_config([&](Json& config) {
    config["cloud_cache_root"] = root;
    // Erasing the legacy key stops load_configured_paths from reviving it once both new keys are
    // blank.
    config.erase("cache_root");
  });
}

void save_configured_local_cache_root(const std::string& root) {
  update_config([&](Json& config) {
    config["local_cache_root"] = root;
    config.erase("cache_root");
  });
}

void ensure_cache_root(const std::string& path) {
  std::error_code ec;
  fs::path folder(path);
  // An existing non-folder is refused before creation. The error code of this check is not looked
  // at.
  if (fs::exists(folder, ec) && !fs::is_directory(folder, ec)) throw OSError("路径不是文件夹：" + path, "NotADirectoryError");
  fs::create_directories(folder, ec);
  // create_directories leaves ec clear for a folder that already exists, so only real failures
  // throw, carrying the error number.
  if (ec) throw_os_error(ec.value(), path);
}

Json roots_payload(const std::vector<LibraryRoot>& roots, const CloudPathTest& is_cloud) {
  Json list = Json::array();
  for (const LibraryRoot& r : roots) {
    std::error_code ec;
    bool statable = can_stat_here(r.path);
    Json entry = Json::object();
    entry["path"] = r.path;
    entry["enabled"] = r.enabled;
    // ec is shared and ignored, so a failed stat reads as false.
    entry["exists"] = statable && fs::exists(fs::path(r.path), ec);
    entry["is_dir"] = statable && fs::is_directory(fs::path(r.path), ec);
    // An empty is_cloud test yields false.
    entry["is_cloud"] = !r.path.empty() && is_cloud && is_cloud(r.path);
    list.push_back(std::move(entry));
  }
  return list;
}

Json roots_payload(const std::vector<LibraryRoot>& roots) {
  return roots_payload(roots, [](const std::string& path) { return cache::is_cloud_path(path); });
}

std::string normalize_submitted_root_path(const std::string& raw) {
  std::string path = normalize_root_config_path(raw);
  if (path.empty()) throw ValueError(kRelativeRootMessage);
  return path;
}

std::vector<LibraryRoot> parse_library_roots_payload(const Json& payload) {
  // A missing "roots" key, or a non-object payload, gives an empty list and then the "at least
  // one" error. A present but non-array value fails the format check.
  Json raw = payload.is_object() && payload.contains("roots") ? payload["roots"] : Json::array();
  if (!raw.is_array()) throw ValueError("素材库路径提交格式错误");
  std::vector<LibraryRoot> roots;
  for (const Json& item : raw) {
    LibraryRoot root = raw_root_entry(item);
    // Blank entries are skipped, not rejected.
    if (root.path.empty()) continue;
    root.path = normalize_submitted_root_path(root.path);
    std::string expanded = expand_user(root.path);
    std::error_code ec;
    // Only a path that exists and is not a folder is refused; a missing one, such as an unmounted
    // drive, is accepted.
    if (can_stat_here(expanded) && fs::exists(fs::path(expanded), ec) && !fs::is_directory(fs::path(expanded), ec))
      throw OSError("路径不是文件夹：" + root.path, "NotADirectoryError");
    roots.push_back(std::move(root));
  }
  // Duplicates are removed before the emptiness check.
  roots = dedupe_library_roots(roots);
  if (roots.empty()) throw ValueError("请至少添加一个素材库路径");
  return roots;
}

void install_configured_cache_root_reader() {
  // The lambda reads the file on each call, so later saves are seen without reinstalling.
  cache::install_configured_local_cache_root([] {
    // Static so the pointer passed to is_cloud_path stays valid on every call.
    static const paths::ShareMappings no_mappings;
    LoadedConfig config =
        load_configured_paths("", [](const std::string& p) { return cache::is_cloud_path(p, &no_mappings); });
    return config.local_cache_root;
  });
}

}  // namespace kelo

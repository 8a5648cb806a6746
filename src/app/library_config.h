// The library configuration: which folders make up the library (each switched on or off),
// where thumbnails and previews are cached, and whether the periodic re-check runs. It
// lives in "config.json" in the data directory; every save re-reads the whole file and
// changes only its own keys, so keys written by hand or by other parts of the program
// survive.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json_util.h"
#include "core/library_root.h"

namespace kelo {

inline constexpr const char* CONFIG_FILE_NAME = "config.json";

// What loading the configuration yields. An empty root text comes with custom false; the
// caller then puts the default location in its place.
struct LoadedConfig {
  std::vector<LibraryRoot> roots;
  std::string cloud_cache_root;
  bool cloud_cache_custom = false;
  std::string local_cache_root;
  bool local_cache_custom = false;
};

// The network-path test of the cache roots, handed in by callers so this file needs no
// knowledge of mount tables.
using CloudPathTest = std::function<bool(const std::string& path)>;

// The data directory's "config.json".
std::filesystem::path config_path();

// The file's object; a missing, unreadable, non-UTF-8, non-JSON or non-object file reads as
// an empty object.
Json read_config();
// Writes the whole object (data directory created first) through a temporary file and a
// rename, under the same lock as every save. Throws OSError when it cannot be written.
void write_config(const Json& config);

// Truth rule for values read from the file or a request: false, null, 0, "", [] and {}
// are false, everything else true (so the string "false" is true).
bool json_truth(const Json& value);
// Text form of a value: a string as it is, null as "", anything else as its JSON text.
std::string json_text_form(const Json& value);

bool load_auto_index_enabled();
void save_auto_index_enabled(bool enabled);

// Normalised root path, or "" when unusable: bare drives become "D:\", Windows forms
// (accepted on every system) and "/" paths lose trailing separators, "~" is expanded, and
// anything still relative is unusable.
std::string normalize_root_config_path(const std::string& raw);
// Key under which two roots count as the same, without regard to letter case.
std::string root_dedupe_key(const std::string& path);
// First root of each key keeps its place and text; its switch is the OR of all duplicates.
std::vector<LibraryRoot> dedupe_library_roots(const std::vector<LibraryRoot>& roots);
// The `roots` value of the file (objects or plain texts) normalised and de-duplicated;
// `fallback` becomes the only root when none is usable.
std::vector<LibraryRoot> normalize_library_roots(const Json& raw, const std::string& fallback);
// First enabled root, else the first root, else "".
std::string primary_library_root_path(const std::vector<LibraryRoot>& roots);

// Loads roots and cache roots. `fallback_root` is the --root option; `is_cloud` decides
// where a legacy single "cache_root" goes.
LoadedConfig load_configured_paths(const std::string& fallback_root, const CloudPathTest& is_cloud);
// The same with the network-volume test of the cache roots, without share mappings.
LoadedConfig load_configured_paths(const std::string& fallback_root = "");

void save_configured_roots(const std::vector<LibraryRoot>& roots);
void save_configured_root(const std::string& path);
// Empty text clears the choice; both also drop the legacy "cache_root".
void save_configured_cloud_cache_root(const std::string& root);
void save_configured_local_cache_root(const std::string& root);

// Lets runs without an application state (the command line) find the configured local
// cache root. Called once at start, before any command runs.
void install_configured_cache_root_reader();

// Creates the cache folder with its parents; fails when the path is an existing non-folder.
void ensure_cache_root(const std::string& path);

// [{"path", "enabled", "exists", "is_dir", "is_cloud"}] for the routes.
Json roots_payload(const std::vector<LibraryRoot>& roots, const CloudPathTest& is_cloud);
// The same with the network-volume test of the cache roots and the application state's
// share mappings (none before the state exists).
Json roots_payload(const std::vector<LibraryRoot>& roots);

// A root path typed by a user; throws ValueError when unusable.
std::string normalize_submitted_root_path(const std::string& raw);
// The "roots" of a request; throws ValueError for malformed or empty lists and OSError for
// a path that names an existing file.
std::vector<LibraryRoot> parse_library_roots_payload(const Json& payload);

}  // namespace kelo

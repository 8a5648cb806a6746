// Where thumbnails and previews live: the local and the network ("cloud") cache root, which
// of them serves a library file, whether a path is on a network volume, the default roots,
// and counting the files a root already holds.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_util.h"
#include "core/library_root.h"
#include "paths/share_mapping.h"

namespace kelo::cache {

// The managed subfolders of every cache root, in counting order.
inline constexpr const char* MANAGED_CACHE_SUBDIRS[] = {"previews", "thumbs"};
// Folder the default network cache root creates inside a network library root; scans and
// folder listings skip folders of this name.
inline constexpr const char* CACHE_FOLDER_NAME = "共享盘找图预览图缓存-勿删！！";

// The data directory joined with "preview-cache".
std::string DEFAULT_CACHE_DIR();
// IMAGE_SEARCH_CACHE_DIR when set, else DEFAULT_CACHE_DIR().
std::string LOCAL_CACHE_DIR();

// What cache routing needs from the application state. The state implements this
// interface (the method names are its own) and installs itself with install_cache_state()
// when the server creates it. Command-line runs have no state: every lookup here then
// falls back to the configuration and the built-in defaults, and the counters do nothing.
class CacheState {
 public:
  virtual ~CacheState() = default;
  virtual std::vector<paths::ShareMapping> get_share_mappings() const = 0;
  virtual std::string get_cloud_cache_root() const = 0;
  virtual std::string get_local_cache_root() const = 0;
  virtual bool is_cloud_cache_custom() const = 0;
  virtual bool is_local_cache_custom() const = 0;
  // The local root, then the network root, each only when non-empty and not yet listed.
  virtual std::vector<std::string> get_all_cache_roots() const = 0;
  virtual std::vector<LibraryRoot> get_enabled_roots() const = 0;
  virtual void note_cache_file_created(std::string_view bucket, int amount) = 0;
  virtual void invalidate_cache_counts() = 0;
};

// Installs the process's state (nullptr removes it). Holders keep a shared reference, so a
// background thread may go on using a state that was removed meanwhile.
void install_cache_state(std::shared_ptr<CacheState> state);
// The installed state, or nullptr when none exists.
std::shared_ptr<CacheState> installed_cache_state();

// true = network, false = local, nullopt = undetermined. Never throws.
std::optional<bool> path_is_on_network_volume(const std::string& path);

// Whether a library path is on a network volume. `mappings` are used for the fall-back
// when the system cannot tell; nullptr means the installed state's mappings (none without
// a state).
bool is_cloud_path(const std::string& path, const std::vector<paths::ShareMapping>* mappings = nullptr);

std::string default_local_cache_root();
// The first library root that is on a network volume joined with CACHE_FOLDER_NAME, else a
// placeholder below LOCAL_CACHE_DIR() to which no file is routed in normal use.
std::string default_cloud_cache_root(const std::vector<std::string>& root_paths,
                                     const std::vector<paths::ShareMapping>* mappings = nullptr);
std::string default_cloud_cache_root(const std::vector<LibraryRoot>& roots,
                                     const std::vector<paths::ShareMapping>* mappings = nullptr);

// The cache root that holds this library file's cache files (decided per file).
std::string cache_dir_for_path(const std::string& path);
std::string thumb_dir_for_path(const std::string& path);
std::string preview_dir_for_path(const std::string& path);
// The local cache root in force: the state's, else the configured one, else LOCAL_CACHE_DIR().
std::string active_cache_root();
// How runs without a state learn the configured local cache root ("" = none chosen). The
// configuration file belongs to the application layer, which installs this at start.
using ConfiguredLocalCacheRoot = std::function<std::string()>;
void install_configured_local_cache_root(ConfiguredLocalCacheRoot reader);

// "" when the user has chosen every cache root the enabled libraries need, else the
// missing kinds: "云盘", "本机" or "云盘和本机". Index jobs must not start while non-empty.
std::string cache_paths_missing_for_index(const CacheState& state);

struct CacheCounts {
  std::string root;
  bool exists = false;
  long long total = 0;
  long long previews = 0;
  long long thumbs = 0;
};
// Keys in the order root, exists, total, previews, thumbs.
Json cache_counts_to_json(const CacheCounts& counts);

// Counts the visible files below one root's managed subfolders (hidden files and folders
// skipped). Unreadable parts count as empty; may block long on an unreachable share.
CacheCounts count_cache_files(const std::string& root);
// Sums the counts of the non-blank roots; `root` lists them joined with " + ".
CacheCounts combine_cache_counts(const std::vector<std::string>& roots);
// Whether a managed subfolder of `root` already holds any entry. Errors answer false.
bool cache_root_has_cache(const std::string& root);

// Forward to the installed state; without one they do nothing.
void note_cache_file_created(std::string_view bucket, int amount = 1);
void invalidate_cache_counts();

// Forgets the mount table and the per-drive answers (tests only).
void _reset_network_volume_cache();

}  // namespace kelo::cache

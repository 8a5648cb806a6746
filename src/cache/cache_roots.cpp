/*
 * Decides which cache root serves a library file and answers questions about cache roots.
 * cache_dir_for_path asks is_cloud_path whether the file is on a network volume and picks the
 * installed state's network or local root, or active_cache_root without a state. is_cloud_path
 * treats UNC paths as network, then asks the system (drive type on Windows, the mount table
 * elsewhere), and falls back to mapped drives or share mappings only when the system cannot tell.
 * Two process-wide records, the installed state pointer and the volume answers, sit behind their
 * own mutexes and are never destroyed. Counting walks the managed subfolders without following
 * folder links.
 */
#include "cache/cache_roots.h"

#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/data_dir.h"
#include "core/fs_util.h"
#include "core/settings.h"
#include "paths/path_forms.h"
#include "platform/mount_table.h"
#include "platform/os.h"
#include "platform/windows_api.h"
#include "core/text_util.h"

namespace kelo::cache {

namespace cache_roots_detail {

// "/" and "///" stay "/" rather than becoming empty, so the root mount point still matches.
std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s.empty() ? "/" : s;
}

std::string backslashed(std::string s) {
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

bool starts_with_drive(const std::string& s) {
  // Only a letter and a colon are checked, so "C:" and "c:rel" both count.
  return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// The installed state and the mutex that guards the pointer (not the state). Never destroyed,
// like the record of volumes below: the cache clean an index run starts in the background may
// still read them while the process exits.
struct InstalledState {
  std::mutex mutex;
  std::shared_ptr<CacheState> state;
};
InstalledState& installed_state() {
  // Allocated once and never deleted, so no destructor runs at exit while another thread may hold
  // the mutex.
  static InstalledState* slot = new InstalledState;
  return *slot;
}

// One process-wide record of what the system said about volumes; each update replaces one
// whole entry, so readers never see a table without its time stamp.
struct NetworkVolumeCache {
  std::mutex mutex;  // guards every member below
  // Seconds from now_seconds() of the last read; with a null table it means nothing has been read
  // yet.
  double table_read_at = 0;
  std::shared_ptr<const std::vector<platform::MountEntry>> table;  // null until first read
  // Keyed by upper-case letter; an undetermined answer (nullopt) is stored too, so a drive is
  // asked once until the record is reset.
  std::map<char, std::optional<bool>> drives;
};

NetworkVolumeCache& volume_cache() {
  static NetworkVolumeCache* cache = new NetworkVolumeCache;
  return *cache;
}

constexpr double MOUNT_TABLE_TTL_SEC = 5.0;

std::shared_ptr<const std::vector<platform::MountEntry>> current_mount_table() {
  NetworkVolumeCache& c = volume_cache();
  {
    std::lock_guard lock(c.mutex);
    // Example: a table read at 100.0 is reused at 104.9 and read again at 105.1.
    if (c.table && now_seconds() - c.table_read_at <= MOUNT_TABLE_TTL_SEC) return c.table;
  }
  // Read outside the lock: /sbin/mount may take a while, and two threads refreshing at the
  // same time only do the work twice. A table that cannot be read counts as empty.
  std::vector<platform::MountEntry> entries;
  try {
    entries = platform::read_mount_entries().value_or(std::vector<platform::MountEntry>{});
  } catch (...) {
    entries.clear();
  }
  // Pointer to a const table: a caller that got the old table keeps it alive and unchanged while
  // another thread stores a new one.
  auto fresh = std::make_shared<const std::vector<platform::MountEntry>>(std::move(entries));
  std::lock_guard lock(c.mutex);
  c.table = fresh;
  c.table_read_at = now_seconds();
  return fresh;
}

std::optional<bool> mount_table_remoteness(const std::string& path) {
  std::shared_ptr<const std::vector<platform::MountEntry>> table = current_mount_table();
  std::string p = without_trailing_slashes(path);
  const platform::MountEntry* best = nullptr;
  for (const platform::MountEntry& e : *table) {
    const std::string& m = e.mount_point;
    // "/" matches every path; any other mount point must equal the path or be followed by '/', so
    // "/Volumes/pics" does not match "/Volumes/picsX".
    bool matches = m == p || m == "/" || (p.size() > m.size() && p.compare(0, m.size(), m) == 0 && p[m.size()] == '/');
    // The longest matching mount point wins: with "/" local and "/Volumes/pics" remote,
    // "/Volumes/pics/a" is network.
    if (matches && (!best || m.size() > best->mount_point.size())) best = &e;
  }
  // An empty table, including one that could not be read, leaves the answer undetermined.
  if (!best) return std::nullopt;
  return !best->local;
}

std::optional<bool> windows_remoteness(const std::string& path) {
  std::string p = backslashed(path);
  // UNC paths are network without asking the system.
  if (p.rfind("\\\\", 0) == 0) return true;
  if (!starts_with_drive(p)) return std::nullopt;
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
  NetworkVolumeCache& c = volume_cache();
  {
    std::lock_guard lock(c.mutex);
    if (auto it = c.drives.find(letter); it != c.drives.end()) return it->second;
  }
  std::optional<bool> answer;
  try {
    // Any other drive type leaves the answer undetermined.
    switch (platform::windows_api()->get_drive_type(std::string(1, letter) + ":\\")) {
      case platform::DRIVE_TYPE_REMOTE: answer = true; break;
      case platform::DRIVE_TYPE_REMOVABLE:
      case platform::DRIVE_TYPE_FIXED:
      case platform::DRIVE_TYPE_CDROM:
      case platform::DRIVE_TYPE_RAMDISK: answer = false; break;
      default: break;
    }
  } catch (...) {
    // A failing system call is undetermined, and that answer is stored like any other.
    answer.reset();
  }
  std::lock_guard lock(c.mutex);
  // Plain assignment: if another thread stored an answer for this letter meanwhile, the later
  // store wins.
  c.drives[letter] = answer;
  return answer;
}

// A file under `dir`'s tree counts unless it or a folder on its way is hidden.
long long count_visible_files(const fs::path& dir) {
  long long n = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  // An error stops the walk and the count so far is returned; folders that deny access are
  // skipped.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::string name = entry.path().filename().string();
    if (!name.empty() && name[0] == '.') continue;
    std::error_code type_ec;
    // is_directory follows links, so a link to a folder is neither walked nor counted, while a
    // link to a file or a broken link counts as a file.
    if (entry.is_directory(type_ec)) {
      // Linked folders are not followed, like a walk that does not follow links.
      if (!entry.is_symlink(type_ec)) n += count_visible_files(entry.path());
    } else {
      ++n;
    }
  }
  return n;
}

}  // namespace cache_roots_detail

using namespace cache_roots_detail;

std::string DEFAULT_CACHE_DIR() { return (data_dir() / "preview-cache").string(); }

std::string LOCAL_CACHE_DIR() {
  const std::string& configured = settings().image_search_cache_dir;
  return configured.empty() ? DEFAULT_CACHE_DIR() : configured;
}

void install_cache_state(std::shared_ptr<CacheState> state) {
  InstalledState& slot = installed_state();
  std::lock_guard lock(slot.mutex);
  // The previous state is released here only if no other holder still references it.
  slot.state = std::move(state);
}

std::shared_ptr<CacheState> installed_cache_state() {
  InstalledState& slot = installed_state();
  std::lock_guard lock(slot.mutex);
  // A copy of the pointer is returned under the lock, so the caller keeps the state alive after a
  // later install.
  return slot.state;
}

std::optional<bool> path_is_on_network_volume(const std::string& path) {
  // Blank or whitespace-only paths are undetermined.
  if (std::string(trim_whitespace(path)).empty()) return std::nullopt;
  switch (platform::current_os()) {
    case platform::Os::Windows: return windows_remoteness(path);
    // Linux has no system answer of its own; its mount table marks network file systems.
    case platform::Os::MacOS:
    case platform::Os::Linux: return mount_table_remoteness(path);
  }
  // Any other platform value leaves the answer undetermined.
  return std::nullopt;
}

bool is_cloud_path(const std::string& path, const std::vector<paths::ShareMapping>* mappings) {
  if (std::string(trim_whitespace(path)).empty()) return false;
  if (backslashed(path).rfind("\\\\", 0) == 0) return true;
  // A system answer, network or local, is final; the fall-backs below run only when it is
  // undetermined.
  if (std::optional<bool> known = path_is_on_network_volume(path)) return *known;
  if (starts_with_drive(path)) return paths::resolve_mapped_drive_to_unc(path).has_value();
  // Absolute POSIX paths fall back to share mappings; explicit mappings save fetching them from
  // the state again.
  if (path[0] == '/') {
    if (mappings) return paths::best_mapping_for_path(path, *mappings).has_value();
    std::shared_ptr<CacheState> state = installed_cache_state();
    if (!state) return false;
    return paths::best_mapping_for_path(path, state->get_share_mappings()).has_value();
  }
  // Relative paths, and Windows paths not matching above, count as local.
  return false;
}

std::string default_local_cache_root() { return LOCAL_CACHE_DIR(); }

std::string default_cloud_cache_root(const std::vector<std::string>& root_paths,
                                     const std::vector<paths::ShareMapping>* mappings) {
  for (const std::string& root : root_paths) {
    // Empty entries are skipped and the first network root wins: with roots "/home/a" local and
    // "/Volumes/pics" remote, the result is "/Volumes/pics" joined with CACHE_FOLDER_NAME.
    if (!root.empty() && is_cloud_path(root, mappings)) return (fs::path(root) / CACHE_FOLDER_NAME).string();
  }
  return (fs::path(LOCAL_CACHE_DIR()) / "cloud-placeholder").string();
}

std::string default_cloud_cache_root(const std::vector<LibraryRoot>& roots,
                                     const std::vector<paths::ShareMapping>* mappings) {
  std::vector<std::string> root_paths;
  for (const LibraryRoot& root : roots) root_paths.push_back(root.path);
  return default_cloud_cache_root(root_paths, mappings);
}

std::string cache_dir_for_path(const std::string& path) {
  std::shared_ptr<CacheState> state = installed_cache_state();
  if (!state) return active_cache_root();
  // The mappings are fetched once and handed to is_cloud_path so it does not look up the state
  // again.
  std::vector<paths::ShareMapping> mappings = state->get_share_mappings();
  return is_cloud_path(path, &mappings) ? state->get_cloud_cache_root() : state->get_local_cache_root();
}

std::string thumb_dir_for_path(const std::string& path) {
  return (fs::path(cache_dir_for_path(path)) / "thumbs").string();
}

std::string preview_dir_for_path(const std::string& path) {
  return (fs::path(cache_dir_for_path(path)) / "previews").string();
}

namespace {
// Set once by the application before any command runs; read by any thread after. Never
// destroyed, for the same reason as the installed state.
ConfiguredLocalCacheRoot& configured_local_cache_root() {
  static ConfiguredLocalCacheRoot* reader = new ConfiguredLocalCacheRoot;
  return *reader;
}
}  // namespace

void install_configured_local_cache_root(ConfiguredLocalCacheRoot reader) {
  configured_local_cache_root() = std::move(reader);
}

std::string active_cache_root() {
  if (std::shared_ptr<CacheState> state = installed_cache_state()) return state->get_local_cache_root();
  const ConfiguredLocalCacheRoot& reader = configured_local_cache_root();
  // An empty function, or one that returns "", falls through to LOCAL_CACHE_DIR().
  std::string configured = reader ? reader() : std::string();
  return configured.empty() ? LOCAL_CACHE_DIR() : configured;
}

std::string cache_paths_missing_for_index(const CacheState& state) {
  std::vector<paths::ShareMapping> mappings = state.get_share_mappings();
  bool need_cloud = false, need_local = false;
  for (const LibraryRoot& root : state.get_enabled_roots()) {
    // Empty root paths need neither kind.
    if (root.path.empty()) continue;
    (is_cloud_path(root.path, &mappings) ? need_cloud : need_local) = true;
  }
  std::vector<std::string> missing;
  if (need_cloud && !state.is_cloud_cache_custom()) missing.push_back("云盘");
  if (need_local && !state.is_local_cache_custom()) missing.push_back("本机");
  std::string out;
  // Kinds are joined in the order cloud then local, with "和" only between two: both missing gives
  // "云盘和本机".
  for (const std::string& kind : missing) out += (out.empty() ? "" : "和") + kind;
  return out;
}

Json cache_counts_to_json(const CacheCounts& counts) {
  Json j = Json::object();
  j["root"] = counts.root;
  j["exists"] = counts.exists;
  j["total"] = counts.total;
  j["previews"] = counts.previews;
  j["thumbs"] = counts.thumbs;
  return j;
}

CacheCounts count_cache_files(const std::string& root) {
  CacheCounts counts;
  counts.root = root;
  std::error_code ec;
  // exists reflects the root alone; an error reading it counts as false.
  counts.exists = fs::exists(root, ec);
  for (const char* sub : MANAGED_CACHE_SUBDIRS) {
    fs::path dir = fs::path(root) / sub;
    // A missing or unreadable subfolder counts 0 without stopping the other.
    long long n = fs::is_directory(dir, ec) ? count_visible_files(dir) : 0;
    (std::string_view(sub) == "previews" ? counts.previews : counts.thumbs) = n;
  }
  counts.total = counts.previews + counts.thumbs;
  return counts;
}

CacheCounts combine_cache_counts(const std::vector<std::string>& roots) {
  CacheCounts sum;
  for (const std::string& root : roots) {
    if (std::string(trim_whitespace(root)).empty()) continue;
    CacheCounts one = count_cache_files(root);
    sum.root += (sum.root.empty() ? "" : " + ") + one.root;
    // true when any listed root exists.
    sum.exists = sum.exists || one.exists;
    sum.previews += one.previews;
    sum.thumbs += one.thumbs;
    sum.total += one.total;
  }
  return sum;
}

bool cache_root_has_cache(const std::string& root) {
  if (std::string(trim_whitespace(root)).empty()) return false;
  try {
    // expand_user handles a leading "~"; an exception from it or the iteration is swallowed and
    // answers false.
    fs::path base = expand_user(root);
    for (const char* sub : MANAGED_CACHE_SUBDIRS) {
      std::error_code ec;
      fs::path dir = base / sub;
      if (!fs::is_directory(dir, ec)) continue;
      fs::directory_iterator it(dir, ec);
      // Unlike counting, any entry counts here, hidden files included; an error opening one
      // subfolder moves on to the next.
      if (!ec && it != fs::directory_iterator()) return true;
    }
  } catch (...) {
  }
  return false;
}

void note_cache_file_created(std::string_view bucket, int amount) {
  if (std::shared_ptr<CacheState> state = installed_cache_state()) state->note_cache_file_created(bucket, amount);
}

void invalidate_cache_counts() {
  if (std::shared_ptr<CacheState> state = installed_cache_state()) state->invalidate_cache_counts();
}

void _reset_network_volume_cache() {
  NetworkVolumeCache& c = volume_cache();
  std::lock_guard lock(c.mutex);
  // Clearing the table and its time forces the next lookup to read the mount table again and to
  // ask every drive again.
  c.table.reset();
  c.table_read_at = 0;
  c.drives.clear();
}

}  // namespace kelo::cache

/*
 * Works out where the program, its resources and the user's data live, and prepares the data
 * directory. The locations and the data directory are computed lazily into two heap slots guarded
 * by one mutex. Detection runs outside the lock and the first stored result wins, so concurrent
 * first calls agree. prepare_data_dir_once creates the folder, scrubs saved passwords and, when
 * packaged, copies legacy data files in without overwriting anything. The scoped test helpers swap
 * the slots and restore them on destruction.
 */
#include "core/data_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/errors.h"
#include "core/fs_util.h"
#include "core/settings.h"
#include "platform/os.h"
#include "platform/process.h"

namespace kelo {

const std::vector<std::string> MIGRATABLE_DATA_FILES = {
    "image_index.sqlite3",    "config.json",           "users.json",
    "sessions.json",          "ignored_index_errors.json", "last_index_errors.json",
    "last_index_errors.jsonl", "kelo-runtime.log.jsonl",
};

namespace {

std::mutex g_paths_mutex;  // guards the two slots below
// Never destroyed: detached threads (request threads, the cache clean) may still read them
// while the process exits.
std::optional<AppLocations>& locations_slot() {
  static auto* slot = new std::optional<AppLocations>;
  return *slot;
}
std::optional<fs::path>& data_dir_slot() {
  static auto* slot = new std::optional<fs::path>;
  return *slot;
}
// Set only after the directory exists, so a failed creation leaves it false and the next call
// tries again.
std::atomic<bool> g_data_dir_prepared{false};

// The per-user application-data folder of the platform, with `name` as the last part.
fs::path platform_app_data_dir(const char* name) {
  const Settings& s = settings();
  // macOS ignores the settings. Windows uses the appdata setting and every other system the XDG
  // data home setting, each falling back to the conventional folder under the home directory when
  // the setting is empty.
  switch (platform::current_os()) {
    case platform::Os::MacOS:
      return fs::path(home_dir()) / "Library" / "Application Support" / name;
    case platform::Os::Windows: {
      fs::path base = s.appdata.empty() ? fs::path(home_dir()) / "AppData" / "Roaming" : fs::path(s.appdata);
      return base / name;
    }
    default: {
      fs::path base = s.xdg_data_home.empty() ? fs::path(home_dir()) / ".local" / "share" : fs::path(s.xdg_data_home);
      return base / name;
    }
  }
}

// Resolves links in `p` as far as it exists; the rest is kept as written.
fs::path resolved_path(const fs::path& p) {
  std::error_code ec;
  // Any error while resolving falls back to the lexical normal form, so comparisons in
  // migrate_legacy_data still work for paths that cannot be resolved.
  fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? p.lexically_normal() : r;
}

// Copies `src` to `dest` with its permission bits and access/modification times. The
// bytes go to a temporary name first, so an interrupted copy never leaves a partial file
// under the real name (which would then block every later migration of it).
void copy_keeping_metadata(const fs::path& src, const fs::path& dest) {
  // The metadata is read from src before copying, so the mode and times applied are the source's
  // as they were at the start.
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) throw_os_error(errno, src.string());
  fs::path tmp = temp_path_beside(dest);
  std::error_code ec;
  fs::copy_file(src, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    int err = ec.value();
    fs::remove(tmp, ec);
    throw_os_error(err, src.string());
  }
  // The rename comes last, so dest only ever appears with its final mode and times already
  // applied.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::chmod(tmp.c_str(), st.st_mode & 07777) != 0 || ::utimensat(AT_FDCWD, tmp.c_str(), times, 0) != 0 ||
      ::rename(tmp.c_str(), dest.c_str()) != 0) {
    int err = errno;
    fs::remove(tmp, ec);
    throw_os_error(err, dest.string());
  }
}

}  // namespace

AppLocations detect_app_locations(const fs::path& executable, const fs::path& working_copy) {
  AppLocations loc;
  fs::path exe_dir = executable.parent_path();
  std::error_code ec;
  // The bundle test looks at path names only. For example, …/X.app/Contents/MacOS/exe counts as
  // packaged, with resources in Contents/Resources.
  bool in_bundle = exe_dir.filename() == "MacOS" && exe_dir.parent_path().filename() == "Contents" &&
                   exe_dir.parent_path().parent_path().extension() == ".app";
  if (in_bundle) {
    loc.packaged = true;
    loc.program_dir = exe_dir;
    loc.resource_dir = exe_dir.parent_path() / "Resources";
  } else if (fs::is_regular_file(exe_dir / PACKAGED_MARKER_NAME, ec)) {
    loc.packaged = true;
    loc.program_dir = exe_dir;
    loc.resource_dir = exe_dir;
  } else {
    // The working copy wins only when it is given and is an existing directory. Otherwise the
    // executable's folder serves as both program and resource folder.
    loc.program_dir = !working_copy.empty() && fs::is_directory(working_copy, ec) ? working_copy : exe_dir;
    loc.resource_dir = loc.program_dir;
  }
  return loc;
}

AppLocations app_locations() {
  {
    // This fast path runs under the lock; detection below does not hold it. If another thread
    // stored its result meanwhile, that value is kept and returned.
    std::lock_guard lock(g_paths_mutex);
    if (locations_slot()) return *locations_slot();
  }
  AppLocations detected = detect_app_locations(platform::current_executable(), KELO_SOURCE_DIR);
  std::lock_guard lock(g_paths_mutex);
  if (!locations_slot()) locations_slot() = detected;
  return *locations_slot();
}

bool is_packaged() { return app_locations().packaged; }
fs::path program_dir() { return app_locations().program_dir; }
fs::path resource_dir() { return app_locations().resource_dir; }
fs::path web_dir() { return resource_dir() / "web"; }

fs::path default_data_dir() {
  // A non-empty data-directory setting wins whether or not the program is packaged.
  if (!settings().kelo_data_dir.empty()) return settings().kelo_data_dir;
  AppLocations loc = app_locations();
  if (!loc.packaged) return loc.program_dir / "data";
  return platform_app_data_dir(DATA_DIR_NAME);
}

fs::path legacy_app_data_dir() { return platform_app_data_dir(LEGACY_APP_DATA_DIR_NAME); }

std::vector<fs::path> legacy_data_dirs() { return {program_dir() / "data", legacy_app_data_dir()}; }

fs::path data_dir() {
  {
    std::lock_guard lock(g_paths_mutex);
    if (data_dir_slot()) return *data_dir_slot();
  }
  // Resolved with the same pattern as app_locations: the first value stored is the one every
  // caller gets.
  fs::path resolved = default_data_dir();
  std::lock_guard lock(g_paths_mutex);
  if (!data_dir_slot()) data_dir_slot() = resolved;
  return *data_dir_slot();
}

fs::path db_path() { return data_dir() / DB_FILE_NAME; }

void init_app_paths() {
  app_locations();
  data_dir();
}

void migrate_legacy_data(const fs::path& target, const std::vector<fs::path>& legacy_dirs) {
  // The target is seeded into `seen`, so a legacy folder that resolves to the target, or repeats
  // an earlier one, is skipped.
  std::vector<fs::path> seen{resolved_path(target)};
  for (const fs::path& dir : legacy_dirs) {
    fs::path resolved = resolved_path(dir);
    std::error_code ec;
    if (std::find(seen.begin(), seen.end(), resolved) != seen.end()) continue;
    seen.push_back(resolved);
    if (!fs::is_directory(resolved, ec)) continue;
    for (const std::string& name : MIGRATABLE_DATA_FILES) {
      fs::path src = resolved / name;
      fs::path dest = target / name;
      if (!fs::is_regular_file(src, ec)) continue;
      // Any entry of that name, even a broken link or an empty file, is the user's own.
      if (fs::exists(fs::symlink_status(dest, ec))) continue;
      try {
        copy_keeping_metadata(src, dest);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "迁移旧数据文件失败：%s -> %s：%s\n", src.c_str(), dest.c_str(), e.what());
      }
    }
  }
}

void prepare_data_dir_once() {
  // Once set, later calls return at once. The flag is stored before the scrub and the migration,
  // so anything those do not finish is not retried in this process.
  if (g_data_dir_prepared.load()) return;
  fs::path dir = data_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw_os_error(ec.value(), dir.string());
  g_data_dir_prepared.store(true);
  scrub_saved_client_passwords(dir);
  // Unpackaged runs stop here, before any legacy folder is looked at.
  if (!is_packaged()) return;
  migrate_legacy_data(dir, legacy_data_dirs());
}

// previous_ comes from app_locations(), which first detects and stores the real locations if none
// were stored yet. The destructor therefore restores those locations, not an empty slot.
ScopedAppLocations::ScopedAppLocations(const AppLocations& locations) : previous_(app_locations()) {
  std::lock_guard lock(g_paths_mutex);
  locations_slot() = locations;
}

ScopedAppLocations::~ScopedAppLocations() {
  std::lock_guard lock(g_paths_mutex);
  locations_slot() = previous_;
}

// Clearing the prepared flag makes the next prepare_data_dir_once create and scrub the scoped
// folder. The destructor restores both the old folder and the old flag.
ScopedDataDir::ScopedDataDir(const fs::path& dir)
    : previous_(data_dir()), previous_prepared_(g_data_dir_prepared.load()) {
  std::lock_guard lock(g_paths_mutex);
  data_dir_slot() = dir;
  g_data_dir_prepared.store(false);
}

ScopedDataDir::~ScopedDataDir() {
  std::lock_guard lock(g_paths_mutex);
  data_dir_slot() = previous_;
  g_data_dir_prepared.store(previous_prepared_);
}

}  // namespace kelo

// Where the program, its resources and the user's data live. The data directory holds the
// index database, the settings and account files and the runtime log; it is fixed once at
// start, created on first use and, for the installed application, seeded once from the
// folders that earlier versions used.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace kelo {

namespace fs = std::filesystem;

inline constexpr const char* DATA_DIR_NAME = "Kelo";
inline constexpr const char* LEGACY_APP_DATA_DIR_NAME = "Kelo-2.0";
inline constexpr const char* DB_FILE_NAME = "image_index.sqlite3";
// A file of this name beside the executable marks an installed (packaged) program.
inline constexpr const char* PACKAGED_MARKER_NAME = "kelo-packaged";

// Data files copied from a legacy data directory, in this order. Nothing else is migrated.
extern const std::vector<std::string> MIGRATABLE_DATA_FILES;

// How this process was installed.
struct AppLocations {
  bool packaged = false;    // the installed application rather than a working copy
  fs::path program_dir;     // folder of the executable (packaged) or of the working copy
  fs::path resource_dir;    // where the web folder lives
};

// Decides the locations for an executable at `executable`: packaged when it sits inside a
// macOS application bundle (".app/Contents/MacOS") or has PACKAGED_MARKER_NAME beside it.
// Unpackaged, the program directory is `working_copy` when that folder exists, else the
// executable's folder.
AppLocations detect_app_locations(const fs::path& executable, const fs::path& working_copy);

// The process's locations, detected from the running executable on first use.
AppLocations app_locations();
bool is_packaged();
fs::path program_dir();
fs::path resource_dir();
fs::path web_dir();

// The data directory this process would use by default: KELO_DATA_DIR, else "data" beside
// the program when unpackaged, else the per-user application-data folder of the platform.
fs::path default_data_dir();
// The per-user application-data folder that earlier installed versions used.
fs::path legacy_app_data_dir();
// Candidate legacy folders in the order they are looked at (packaged mode only).
std::vector<fs::path> legacy_data_dirs();

// The data directory and the default index database, fixed at start.
fs::path data_dir();
fs::path db_path();

// Makes sure the data directory exists and, once per process in packaged mode, copies the
// data files of legacy folders into it. Throws OSError when the folder cannot be created.
void prepare_data_dir_once();
inline void ensure_dirs() { prepare_data_dir_once(); }

// Copies every MIGRATABLE_DATA_FILES entry of the legacy folders into `target` unless the
// name already exists there. Failures are reported on standard error and never stop it.
void migrate_legacy_data(const fs::path& target, const std::vector<fs::path>& legacy_dirs);

// One-time removal of passwords that older front ends saved in "client_prefs.json";
// runs as the data directory is prepared. Filled in with the preferences module.
void scrub_saved_client_passwords(const fs::path& data_dir);

// Fixes the locations and the data directory at process start (from the settings).
void init_app_paths();

// Test helpers: install locations or a data directory for their lifetime. A scoped data
// directory also makes the next prepare_data_dir_once() run again.
class ScopedAppLocations {
 public:
  explicit ScopedAppLocations(const AppLocations& locations);
  ~ScopedAppLocations();
  ScopedAppLocations(const ScopedAppLocations&) = delete;
  ScopedAppLocations& operator=(const ScopedAppLocations&) = delete;

 private:
  AppLocations previous_;
};

class ScopedDataDir {
 public:
  explicit ScopedDataDir(const fs::path& dir);
  ~ScopedDataDir();
  ScopedDataDir(const ScopedDataDir&) = delete;
  ScopedDataDir& operator=(const ScopedDataDir&) = delete;

 private:
  fs::path previous_;
  bool previous_prepared_;
};

}  // namespace kelo

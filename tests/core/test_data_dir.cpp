/*
 * Tests how the program finds its own and its resource folders, how the data directory is chosen
 * from an override, the packaged flag and the platform, and how files from legacy folders are
 * copied into it. The Migration fixture lays out a program folder, a data folder beside it, an XDG
 * root holding the legacy folder, and a target. Each test arranges files first, then calls use()
 * to install settings, platform, locations and data directory, and only then calls
 * prepare_data_dir_once. The copy prefers the folder beside the program, never overwrites, keeps
 * mode and times, and reports a failed file on stderr.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "core/data_dir.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/settings.h"
#include "core_test_util.h"
#include "platform/os.h"

namespace kelo {
namespace {

using platform::Os;

// The tests rely on write_file_atomic to create missing parent folders, as for beside/config.json.
void touch(const fs::path& p, const std::string& content = "x") { write_file_atomic(p, content); }

TEST(AppLocations, PackagedWhenInsideABundleOrMarkedBesideTheExecutable) {
  TempDir tmp;
  // Sits inside a bundle's Contents/MacOS and is never created on disk; the path alone decides.
  fs::path bundle_exe = tmp.path() / "Kelo.app" / "Contents" / "MacOS" / "kelo";
  fs::path marked_exe = tmp.path() / "installed" / "kelo";
  // Only this marker beside the executable makes the second case packaged.
  touch(tmp.path() / "installed" / PACKAGED_MARKER_NAME);
  fs::path plain_exe = tmp.path() / "build" / "kelo";
  // Created so the third case has a working copy; "gone" in the last case is never created.
  fs::path working_copy = tmp.path() / "src-tree";
  fs::create_directories(working_copy);

  struct Case { fs::path exe; fs::path working_copy; bool packaged; fs::path program, resources; };
  // A bundle gives the MacOS folder as program and Contents/Resources as resources, and a marker
  // gives the executable's folder for both. A plain executable uses an existing working copy for
  // both, and without one falls back to its own folder.
  const Case cases[] = {
      {bundle_exe, working_copy, true, bundle_exe.parent_path(), tmp.path() / "Kelo.app" / "Contents" / "Resources"},
      {marked_exe, working_copy, true, marked_exe.parent_path(), marked_exe.parent_path()},
      {plain_exe, working_copy, false, working_copy, working_copy},
      {plain_exe, tmp.path() / "gone", false, plain_exe.parent_path(), plain_exe.parent_path()},
  };
  for (const Case& c : cases) {
    AppLocations loc = detect_app_locations(c.exe, c.working_copy);
    EXPECT_EQ(loc.packaged, c.packaged) << c.exe;
    EXPECT_EQ(loc.program_dir, c.program) << c.exe;
    EXPECT_EQ(loc.resource_dir, c.resources) << c.exe;
  }
}

TEST(DataDir, ResolutionFollowsOverrideModeAndPlatform) {
  // Expected paths follow the home folder of the machine running the test.
  const std::string home = home_dir();
  struct Case {
    const char* name;
    bool packaged;
    Os os;
    std::string kelo_data_dir, appdata, xdg;
    fs::path expected, legacy;
  };
  // The legacy folder is always the platform base plus Kelo-2.0, whatever the override or
  // packaging. An unpackaged program uses data under /opt/prog, and missing APPDATA or XDG falls
  // back under home.
  const Case cases[] = {
      {"override wins", true, Os::Linux, "/srv/kelo-data", "", "", "/srv/kelo-data", fs::path(home) / ".local/share/Kelo-2.0"},
      {"working copy", false, Os::MacOS, "", "", "", "/opt/prog/data", fs::path(home) / "Library/Application Support/Kelo-2.0"},
      {"macOS", true, Os::MacOS, "", "", "", fs::path(home) / "Library/Application Support/Kelo",
       fs::path(home) / "Library/Application Support/Kelo-2.0"},
      {"Windows APPDATA", true, Os::Windows, "", "C:/Users/li/AppData/Roaming", "", "C:/Users/li/AppData/Roaming/Kelo",
       "C:/Users/li/AppData/Roaming/Kelo-2.0"},
      {"Windows without APPDATA", true, Os::Windows, "", "", "", fs::path(home) / "AppData/Roaming/Kelo",
       fs::path(home) / "AppData/Roaming/Kelo-2.0"},
      {"XDG", true, Os::Linux, "", "", "/xdg", "/xdg/Kelo", "/xdg/Kelo-2.0"},
      {"XDG unset", true, Os::Linux, "", "", "", fs::path(home) / ".local/share/Kelo",
       fs::path(home) / ".local/share/Kelo-2.0"},
  };
  for (const Case& c : cases) {
    Settings s;
    s.kelo_data_dir = c.kelo_data_dir;
    s.appdata = c.appdata;
    s.xdg_data_home = c.xdg;
    // Each scope lasts one loop pass, so every case starts from its own settings, platform and
    // locations.
    ScopedSettings scoped_settings(s);
    platform::ScopedOs scoped_os(c.os);
    // The fields are the packaged flag, the program folder and the resource folder.
    ScopedAppLocations scoped_loc({c.packaged, "/opt/prog", "/opt/prog"});
    EXPECT_EQ(default_data_dir(), c.expected) << c.name;
    EXPECT_EQ(legacy_app_data_dir(), c.legacy) << c.name;
  }
}

// The scopes are held in optionals so each test can lay out its files before installing them
// through use().
class Migration : public ::testing::Test {
 protected:
  // Declared before the scoped members, so it is destroyed after they are undone.
  TempDir tmp;
  fs::path program = tmp.path() / "prog";
  fs::path beside = program / "data";
  fs::path xdg = tmp.path() / "xdg";
  // The legacy app data folder under the XDG root that use() installs.
  fs::path old_app_data = xdg / LEGACY_APP_DATA_DIR_NAME;
  fs::path target = tmp.path() / "target";

  // Fixes Linux and the XDG root, so the legacy folder resolves to old_app_data. emplace replaces
  // any scope left by an earlier call.
  void use(bool packaged, const fs::path& data) {
    Settings s;
    s.xdg_data_home = xdg.string();
    settings_.emplace(s);
    os_.emplace(Os::Linux);
    locations_.emplace(AppLocations{packaged, program, program});
    data_.emplace(data);
  }

 private:
  std::optional<ScopedSettings> settings_;
  std::optional<platform::ScopedOs> os_;
  std::optional<ScopedAppLocations> locations_;
  std::optional<ScopedDataDir> data_;
};

TEST_F(Migration, CopiesListedFilesOnceKeepingMetadataAndNeverOverwriting) {
  // The copy beside the program; it must win over old app data's config.json.
  touch(beside / "config.json", "beside");
  ::chmod((beside / "config.json").c_str(), 0640);
  // The second entry is the modification time the copy must carry, to the nanosecond.
  const struct timespec old_times[2] = {{1500000000, 123456789}, {1600000000, 987654321}};
  ::utimensat(AT_FDCWD, (beside / "config.json").c_str(), old_times, 0);
  touch(old_app_data / "config.json", "older app data");
  touch(old_app_data / "users.json", "users");
  touch(old_app_data / "sessions.json", "sessions");
  // Not a listed file, like client_prefs.json below, so neither is copied.
  touch(old_app_data / "image_index.sqlite3-wal", "wal");
  touch(old_app_data / "client_prefs.json", "{}");
  fs::create_directories(old_app_data / "feedback.json");  // not a regular file either way
  touch(target / "sessions.json", "");                     // the user's own, even empty

  use(true, target);
  prepare_data_dir_once();

  // config comes from beside, users from old app data, and sessions is left as the user had it.
  EXPECT_EQ(read_file(target / "config.json"), "beside");
  EXPECT_EQ(read_file(target / "users.json"), "users");
  EXPECT_EQ(read_file(target / "sessions.json"), "");
  EXPECT_FALSE(fs::exists(target / "image_index.sqlite3-wal"));
  EXPECT_FALSE(fs::exists(target / "client_prefs.json"));
  EXPECT_FALSE(fs::exists(target / "feedback.json"));
  struct stat st {};
  ASSERT_EQ(::stat((target / "config.json").c_str(), &st), 0);
  // Permission bits and modification time come from the source, not from the time of copying.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  // Only .json files remain, so no temporary copy was left behind.
  for (const auto& entry : fs::directory_iterator(target))
    EXPECT_EQ(entry.path().extension(), ".json") << "left behind: " << entry.path();

  // Prepared once per process: a later call copies nothing new.
  touch(old_app_data / "last_index_errors.json", "[]");
  prepare_data_dir_once();
  EXPECT_FALSE(fs::exists(target / "last_index_errors.json"));
}

TEST_F(Migration, SkipsALegacyFolderThatIsTheDataDirectory) {
  touch(target / "marker", "");
  fs::create_directories(program);
  // beside now resolves to target itself, so copying from it would copy target onto itself.
  fs::create_directory_symlink(target, beside);  // the folder beside the program is a link to it
  touch(old_app_data / "config.json", "from old app data");
  use(true, target);
  prepare_data_dir_once();
  // Old app data is still used when the folder beside is skipped.
  EXPECT_EQ(read_file(target / "config.json"), "from old app data");
  EXPECT_TRUE(fs::is_symlink(beside));
}

TEST_F(Migration, AFailedCopyIsReportedAndTheNextFileTried) {
  touch(beside / "config.json", "config");
  touch(beside / "users.json", "users");
  // A folder squatting on the copy's temporary name makes that one copy fail.
  fs::path squatter = temp_path_beside(target / "config.json");
  // The file inside keeps the squatting folder non-empty.
  touch(squatter / "keep");
  use(true, target);
  ::testing::internal::CaptureStderr();
  prepare_data_dir_once();
  std::string err = ::testing::internal::GetCapturedStderr();
  // The failure is reported on stderr naming the file instead of throwing, and users.json is still
  // copied.
  EXPECT_NE(err.find("config.json"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(target / "config.json"));
  EXPECT_EQ(read_file(target / "users.json"), "users");
}

TEST_F(Migration, UnpackagedUsesTheFolderBesideTheProgramAndMigratesNothing) {
  touch(old_app_data / "config.json", "old");
  use(false, target);
  prepare_data_dir_once();
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_FALSE(fs::exists(target / "config.json"));
  // Resets the data directory to the default, so data_dir() shows the unpackaged choice.
  ScopedDataDir unset(default_data_dir());
  EXPECT_EQ(data_dir(), program / "data");
  EXPECT_EQ(db_path(), program / "data" / "image_index.sqlite3");
}

TEST_F(Migration, UncreatableDataDirectoryRaises) {
  touch(tmp.path() / "file");
  use(true, tmp.path() / "file" / "data");
  // The target's parent is a regular file, so creating the folder fails with OSError.
  EXPECT_THROW(prepare_data_dir_once(), OSError);
}

}  // namespace
}  // namespace kelo

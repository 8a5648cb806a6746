// Cache roots: which volumes are network volumes, which root serves a file, whether the
// user has chosen the roots an index run needs, and counting a root's files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "cache/cache_roots.h"
#include "cache_test_util.h"
#include "core/data_dir.h"
#include "app/library_config.h"
#include "core/settings.h"
#include "paths/path_forms.h"
#include "platform/mount_table.h"
#include "platform/os.h"
#include "platform/windows_api.h"

namespace kelo::cache {
namespace {

using platform::Os;
using testing::FakeCacheState;
using testing::ScopedCacheState;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// A fake "/sbin/mount" that prints `output` and counts its runs in a file beside it.
class FakeMountProgram {
 public:
  // The script appends one "run" line to the runs file each time it is executed, prints the table,
  // then exits with `exit_code`. Resetting the volume cache makes the next lookup execute this
  // program instead of reusing an earlier table.
  explicit FakeMountProgram(const std::string& output, int exit_code = 0) {
    write_text(dir_.path() / "table.txt", output);
    std::string script = "#!/bin/sh\necho run >> '" + dir_.str("runs") + "'\ncat '" + dir_.str("table.txt") +
                         "'\nexit " + std::to_string(exit_code) + "\n";
    write_text(dir_.path() / "mount", script);
    ::chmod(dir_.str("mount").c_str(), 0755);
    _reset_network_volume_cache();
  }
  ~FakeMountProgram() { _reset_network_volume_cache(); }
  // The mounts-file half of the source names a file that is never created, so the program's output
  // is the only table available.
  platform::MountTableSource source() const { return {dir_.str("mount"), dir_.str("no-mounts-file")}; }
  // One line per execution; before the first run the file is absent and the count is 0.
  int runs() const {
    std::ifstream in(dir_.str("runs"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

 private:
  TempDir dir_;
};

// Lines follow "device on mount point (type, options)". The last line has none of these parts and
// must be skipped without affecting the others.
const char* kMacMountOutput =
    "/dev/disk3s1s1 on / (apfs, sealed, local, read-only, journaled)\n"
    "//user@nas01/%E8%AE%BE%E8%AE%A1 on /Volumes/设计 (smbfs, nodev, nosuid, mounted by user)\n"
    "/dev/disk4s1 on /Volumes/移动硬盘 (apfs, local, nodev, nosuid, journaled)\n"
    "nas02:/export on /Volumes/nfs盘 (nfs, local, nodev)\n"
    "//nas03/odd on /Volumes/odd (smbfs, local, nodev)\n"
    "garbage line without the parts\n";

// A network type such as smbfs or nfs marks the volume remote even when "local" is listed. Local
// apfs is not remote. A path belongs to the mount point that covers it by whole components, so
// /Volumes/设计2 falls to the root volume. An empty or blank path is undecided.
TEST(NetworkVolume, MacMountTableDecidesRemoteness) {
  platform::ScopedOs os(Os::MacOS);
  FakeMountProgram mount(kMacMountOutput);
  platform::ScopedMountTableSource source(mount.source());
  struct Case {
    const char* path;
    std::optional<bool> remote;
  };
  const Case cases[] = {
      {"/Volumes/设计/客户/a.jpg", true},    // smbfs without "local"
      {"/Volumes/设计/", true},
      {"/Volumes/设计2/a.jpg", false},        // not under the share: the root volume
      {"/Volumes/移动硬盘/a.jpg", false},     // apfs with "local"
      {"/Volumes/nfs盘/a.jpg", true},         // network type despite "local"
      {"/Volumes/odd/a.jpg", true},
      {"/Users/li/a.jpg", false},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  // Nine lookups but a single execution shows the table is cached.
  for (const Case& c : cases) EXPECT_EQ(path_is_on_network_volume(c.path), c.remote) << c.path;
  // The table is read once and then served from memory for a few seconds.
  EXPECT_EQ(mount.runs(), 1);
}

// When no mount point covers the path, or the mount program fails, the volume check gives no
// answer. is_cloud_path then uses the share mappings, taken from the argument or else from the
// installed state. With neither, the answer is false, and a relative path is never cloud.
TEST(NetworkVolume, WithoutMatchingMountTheShareMappingsDecide) {
  platform::ScopedOs os(Os::MacOS);
  const paths::ShareMappings mappings = {{"/Volumes/设计", "nas01", "设计"}};
  for (int exit_code : {0, 1}) {
    // A table without the root volume, and a mount program that fails.
    FakeMountProgram mount(exit_code == 0 ? "/dev/disk4s1 on /Volumes/移动硬盘 (apfs, local)\n" : "", exit_code);
    platform::ScopedMountTableSource source(mount.source());
    EXPECT_EQ(path_is_on_network_volume("/Volumes/设计/a.jpg"), std::nullopt);
    EXPECT_TRUE(is_cloud_path("/Volumes/设计/a.jpg", &mappings));
    EXPECT_FALSE(is_cloud_path("/Users/li/a.jpg", &mappings));
    EXPECT_FALSE(is_cloud_path("/Volumes/设计/a.jpg"));  // no state: no mappings
    {
      auto state = std::make_shared<FakeCacheState>();
      state->mappings = mappings;
      ScopedCacheState scoped(state);
      EXPECT_TRUE(is_cloud_path("/Volumes/设计/a.jpg"));
    }
    EXPECT_FALSE(is_cloud_path("relative/a.jpg", &mappings));
  }
}

// Fields follow the mounts-file layout: device, mount point, type, options. cifs and nfs4 count as
// remote. The \040 escape decodes to a space, so "/mnt/usb disk" matches its vfat line.
TEST(NetworkVolume, LinuxMountsFileMarksNetworkFileSystems) {
  platform::ScopedOs os(Os::Linux);
  TempDir dir;
  write_text(dir.path() / "mounts",
             "/dev/sda1 / ext4 rw,relatime 0 0\n"
             "//nas01/design /mnt/design cifs rw,vers=3.0 0 0\n"
             "nas02:/export /mnt/nfs nfs4 rw 0 0\n"
             "/dev/sdb1 /mnt/usb\\040disk vfat rw 0 0\n");
  platform::ScopedMountTableSource source({dir.str("no-mount-program"), dir.str("mounts")});
  _reset_network_volume_cache();
  EXPECT_EQ(path_is_on_network_volume("/mnt/design/a.jpg"), true);
  EXPECT_EQ(path_is_on_network_volume("/mnt/nfs/a.jpg"), true);
  EXPECT_EQ(path_is_on_network_volume("/mnt/usb disk/a.jpg"), false);
  EXPECT_EQ(path_is_on_network_volume("/home/li/a.jpg"), false);
  EXPECT_TRUE(is_cloud_path("/mnt/design/a.jpg"));
  _reset_network_volume_cache();
}

// Remote drives are network volumes; fixed and removable ones are not. An unknown drive type is
// undecided, but is_cloud_path still says yes for Y: because the drive is mapped to a share. UNC
// forms are remote without any drive query.
TEST(NetworkVolume, WindowsAsksEachDriveOnce) {
  platform::ScopedOs os(Os::Windows);
  auto api = std::make_shared<platform::FakeWindowsApi>();
  api->set_drive_type("Z:\\", platform::DRIVE_TYPE_REMOTE);
  api->set_drive_type("C:\\", platform::DRIVE_TYPE_FIXED);
  api->set_drive_type("E:\\", platform::DRIVE_TYPE_REMOVABLE);
  api->map_drive("Y:", "\\\\nas01\\设计");  // type unknown, but mapped
  platform::ScopedWindowsApi scoped_api(api);
  _reset_network_volume_cache();
  paths::_clear_drive_unc_cache_for_test();
  struct Case {
    const char* path;
    std::optional<bool> remote;
    bool cloud;
  };
  const Case cases[] = {
      {"\\\\nas01\\设计\\a.jpg", true, true},
      {"//nas01/设计/a.jpg", true, true},
      {"Z:\\a.jpg", true, true},
      {"z:/b.jpg", true, true},
      {"C:\\Users\\li\\a.jpg", false, false},
      {"E:\\a.jpg", false, false},
      {"Q:\\a.jpg", std::nullopt, false},
      {"Y:\\a.jpg", std::nullopt, true},  // the mapped-drive fall-back
      {"relative\\a.jpg", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_is_on_network_volume(c.path), c.remote) << c.path;
    EXPECT_EQ(is_cloud_path(c.path), c.cloud) << c.path;
  }
  // Z, C, E, Q and Y asked once each; UNC paths never.
  EXPECT_EQ(api->drive_type_calls(), 5);
  _reset_network_volume_cache();
  paths::_clear_drive_unc_cache_for_test();
}

// A macOS machine with /Volumes/设计 mounted from nas01.
struct MacWithShare {
  // `source` reads `mount.source()`, so `mount` must be declared before it.
  platform::ScopedOs os{Os::MacOS};
  FakeMountProgram mount{kMacMountOutput};
  platform::ScopedMountTableSource source{mount.source()};
};

// The default local root is the settings' cache directory. The default cloud root is the first
// listed library root on a network volume plus CACHE_FOLDER_NAME. Empty entries are skipped and
// disabled roots still count. Without such a root, it is a placeholder folder under the local
// root.
TEST(CacheRoots, DefaultsFollowTheLibraryRoots) {
  MacWithShare mac;
  TempDir dir;
  Settings s = settings();
  s.image_search_cache_dir = dir.str("cache");
  ScopedSettings scoped(s);
  EXPECT_EQ(default_local_cache_root(), dir.str("cache"));
  EXPECT_EQ(default_cloud_cache_root({"", "/Users/li/图库", "/Volumes/设计/素材", "/Volumes/设计/其他"}),
            std::string("/Volumes/设计/素材/") + CACHE_FOLDER_NAME);
  EXPECT_EQ(default_cloud_cache_root(std::vector<LibraryRoot>{{"/Users/li/图库", true}, {"/Volumes/设计", false}}),
            std::string("/Volumes/设计/") + CACHE_FOLDER_NAME);  // disabled roots count too
  EXPECT_EQ(default_cloud_cache_root({"/Users/li/图库"}), dir.str("cache/cloud-placeholder"));
  EXPECT_EQ(default_cloud_cache_root(std::vector<LibraryRoot>{}), dir.str("cache/cloud-placeholder"));
}

// With a state, each file's own volume picks the root: a network path goes to the cloud root, any
// other path to the local root, and the thumbs and previews folders sit under that root. The
// active root is the local one.
TEST(CacheRoots, EachFileIsRoutedByItsOwnVolume) {
  MacWithShare mac;
  TempDir dir;
  Settings s = settings();
  s.image_search_cache_dir = dir.str("env-cache");
  ScopedSettings scoped_settings(s);
  {
    auto state = std::make_shared<FakeCacheState>();
    state->cloud_root = "/Volumes/设计/cache";
    state->local_root = dir.str("local");
    ScopedCacheState scoped(state);
    EXPECT_EQ(cache_dir_for_path("/Volumes/设计/a/b.jpg"), "/Volumes/设计/cache");
    EXPECT_EQ(thumb_dir_for_path("/Volumes/设计/a/b.jpg"), "/Volumes/设计/cache/thumbs");
    EXPECT_EQ(preview_dir_for_path("/Users/li/b.psd"), dir.str("local/previews"));
    EXPECT_EQ(active_cache_root(), dir.str("local"));
  }
  // Without a state every file goes to the one active root: the configured local root,
  // else the default.
  ScopedDataDir data(dir.path() / "data");
  // Without a state the installed reader supplies the configured local root. Before one is saved,
  // the settings directory serves every path; afterwards the saved root does, network paths
  // included.
  install_configured_cache_root_reader();
  EXPECT_EQ(cache_dir_for_path("/Volumes/设计/a/b.jpg"), dir.str("env-cache"));
  EXPECT_EQ(thumb_dir_for_path("/Users/li/b.jpg"), dir.str("env-cache/thumbs"));
  save_configured_local_cache_root(dir.str("chosen"));
  EXPECT_EQ(active_cache_root(), dir.str("chosen"));
  EXPECT_EQ(cache_dir_for_path("/Volumes/设计/a/b.jpg"), dir.str("chosen"));
}

// A cloud root is needed when any enabled root is on a network volume, and a local root when any
// is not. Each needed root the user has not customised is reported; both are reported together
// when both are missing. Empty paths and an empty list need nothing.
TEST(CacheRoots, IndexNeedsTheChosenRootsOfItsLibraries) {
  MacWithShare mac;
  struct Case {
    std::vector<std::string> enabled;
    bool cloud_custom, local_custom;
    const char* missing;
  };
  const Case cases[] = {
      {{"/Users/li/图库", "/Users/li/其他"}, false, true, ""},
      {{"/Users/li/图库", "/Volumes/设计/素材"}, false, true, "云盘"},
      {{"/Users/li/图库", "/Volumes/设计/素材"}, false, false, "云盘和本机"},
      {{"/Users/li/图库", "/Volumes/设计/素材"}, true, true, ""},
      {{"/Volumes/设计/素材"}, true, false, ""},
      {{"/Users/li/图库"}, true, false, "本机"},
      {{"", ""}, false, false, ""},
      {{}, false, false, ""},
  };
  for (const Case& c : cases) {
    // A fresh state per case is passed straight in, not installed.
    FakeCacheState state;
    for (const std::string& path : c.enabled) state.enabled_roots.push_back({path, true});
    state.cloud_custom = c.cloud_custom;
    state.local_custom = c.local_custom;
    EXPECT_EQ(cache_paths_missing_for_index(state), c.missing) << ::testing::PrintToString(c.enabled);
  }
}

// Only visible files inside thumbs and previews count. Hidden files and anything under a hidden
// folder are skipped, nested folders are walked, and the total is thumbs plus previews. Root a
// gives 2 thumbs and 1 preview.
TEST(CacheCounting, CountsVisibleFilesOfBothSubfolders) {
  TempDir dir;
  const std::string a = dir.str("a"), b = dir.str("b");
  write_text(dir.path() / "a/thumbs/1.jpg", "x");
  write_text(dir.path() / "a/thumbs/2.jpg", "x");
  write_text(dir.path() / "a/thumbs/.hidden.jpg", "x");
  write_text(dir.path() / "a/thumbs/.git/3.jpg", "x");          // inside a hidden folder
  write_text(dir.path() / "a/previews/sub/4.png", "x");         // nested folders are walked
  write_text(dir.path() / "a/other/5.jpg", "x");                // not a managed folder
  write_text(dir.path() / "b/thumbs/6.jpg", "x");               // b has no previews folder
  // A previews entry that is a regular file contributes no previews.
  write_text(dir.path() / "c/previews", "a file, not a folder");

  EXPECT_EQ(dump_json_compact(cache_counts_to_json(count_cache_files(a))),
            "{\"root\":\"" + a + "\",\"exists\":true,\"total\":3,\"previews\":1,\"thumbs\":2}");
  CacheCounts missing = count_cache_files(dir.str("nowhere"));
  EXPECT_FALSE(missing.exists);
  EXPECT_EQ(missing.total, 0);
  EXPECT_EQ(count_cache_files(dir.str("c")).previews, 0);

  // Blank entries are dropped and the rest are joined with " + " in order, missing roots included.
  // exists is true when any root exists. Counts add up: a gives 2 thumbs and 1 preview, b gives 1
  // thumb, for a total of 4.
  CacheCounts sum = combine_cache_counts({a, "  ", b, dir.str("nowhere")});
  EXPECT_EQ(sum.root, a + " + " + b + " + " + dir.str("nowhere"));
  EXPECT_TRUE(sum.exists);
  EXPECT_EQ(sum.thumbs, 3);
  EXPECT_EQ(sum.previews, 1);
  EXPECT_EQ(sum.total, 4);
  EXPECT_EQ(dump_json_compact(cache_counts_to_json(combine_cache_counts({}))),
            "{\"root\":\"\",\"exists\":false,\"total\":0,\"previews\":0,\"thumbs\":0}");
}

// Any entry under thumbs or previews counts here, even a hidden file or an empty subfolder. Empty
// managed folders, other folders, a missing root and a blank path all give false.
TEST(CacheCounting, RootHasCacheWhenAManagedFolderHoldsAnything) {
  TempDir dir;
  write_text(dir.path() / "hidden-only/thumbs/.x", "");
  fs::create_directories(dir.path() / "empty/thumbs");
  fs::create_directories(dir.path() / "empty/previews");
  write_text(dir.path() / "other-only/misc/a.jpg", "x");
  fs::create_directories(dir.path() / "nested/previews/sub");
  EXPECT_TRUE(cache_root_has_cache(dir.str("hidden-only")));
  EXPECT_TRUE(cache_root_has_cache(dir.str("nested")));
  EXPECT_FALSE(cache_root_has_cache(dir.str("empty")));
  EXPECT_FALSE(cache_root_has_cache(dir.str("other-only")));
  EXPECT_FALSE(cache_root_has_cache(dir.str("nowhere")));
  EXPECT_FALSE(cache_root_has_cache("  "));
}

TEST(CacheCounting, CountersForwardToTheStateOnlyWhenOneExists) {
  note_cache_file_created("thumbs");  // no state: nothing happens, nothing fails
  invalidate_cache_counts();
  auto state = std::make_shared<FakeCacheState>();
  ScopedCacheState scoped(state);
  note_cache_file_created("thumbs");
  // The amount defaults to 1; here 2 previews are noted at once.
  note_cache_file_created("previews", 2);
  invalidate_cache_counts();
  EXPECT_EQ(state->thumbs_noted, 1);
  EXPECT_EQ(state->previews_noted, 2);
  EXPECT_EQ(state->invalidations, 1);
}

}  // namespace
}  // namespace kelo::cache

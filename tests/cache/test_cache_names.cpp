// Cache identity, digest and file names: the same shared file must get the same names on
// every computer, a changed file new ones.
#include <gtest/gtest.h>

#include "cache/cache_files.h"
#include "cache/cache_roots.h"
#include "cache_test_util.h"
#include "paths/path_forms.h"
#include "platform/mount_table.h"
#include "platform/os.h"
#include "platform/windows_api.h"

namespace kelo::cache {
namespace {

using testing::FakeCacheState;
using testing::ScopedCacheState;
using platform::Os;

const paths::ShareMapping kDesignShare{"/Volumes/设计", "nas01", "设计"};

// A Windows machine whose Z: is mapped to \\nas01\设计 and whose D: is a fixed disk.
struct WindowsWithMappedDrive {
  // Members are built in declaration order: the OS override first, then the fully configured fake
  // API, which the immediately invoked lambda at 363 finishes before `scoped_api` at 370 installs
  // it.
  platform::ScopedOs os{Os::Windows};
  std::shared_ptr<platform::FakeWindowsApi> api = [] {
    auto a = std::make_shared<platform::FakeWindowsApi>();
    a->map_drive("Z:", "\\\\nas01\\设计");
    a->set_drive_type("Z:\\", platform::DRIVE_TYPE_REMOTE);
    a->set_drive_type("D:\\", platform::DRIVE_TYPE_FIXED);
    return a;
  }();
  platform::ScopedWindowsApi scoped_api{api};
  // Both caches are cleared on entry and on exit. Drive-to-UNC answers and network-volume answers
  // from other tests cannot reach this fake, and this fake's Z: mapping cannot reach later tests.
  WindowsWithMappedDrive() {
    paths::_clear_drive_unc_cache_for_test();
    _reset_network_volume_cache();
  }
  ~WindowsWithMappedDrive() {
    paths::_clear_drive_unc_cache_for_test();
    _reset_network_volume_cache();
  }
};

// Backslashes become forward slashes and the bare share gets a trailing slash. The mapped drive
// letter resolves to its share whatever its case. Forms without a share name, and paths on the
// fixed disk, come back unchanged.
TEST(CacheIdentity, WindowsFormsNameTheShare) {
  WindowsWithMappedDrive windows;
  struct Case {
    const char* path;
    const char* identity;
  };
  const Case cases[] = {
      {"\\\\nas01\\设计\\客户\\海报.jpg", "//nas01/设计/客户/海报.jpg"},
      {"//nas01/设计/客户/海报.jpg", "//nas01/设计/客户/海报.jpg"},
      {"\\\\\\nas01\\设计\\a.jpg", "//nas01/设计/a.jpg"},       // extra leading backslash
      {"\\\\nas01\\设计", "//nas01/设计/"},                      // the share itself
      {"\\\\nas01", "\\\\nas01"},                                // no share: unchanged
      {"\\\\nas01\\", "\\\\nas01\\"},                            // empty share: unchanged
      {"Z:\\客户\\海报.jpg", "//nas01/设计/客户/海报.jpg"},       // mapped drive
      {"z:/客户/海报.jpg", "//nas01/设计/客户/海报.jpg"},
      {"D:\\素材\\a.jpg", "D:\\素材\\a.jpg"},                    // fixed disk: unchanged
  };
  for (const Case& c : cases) EXPECT_EQ(cache_identity_path(c.path), c.identity) << c.path;
}

// Mac identities come only from the installed state's share mappings. `..` is resolved while the
// path stays inside the mount point, but a path that climbs out keeps its original form. The mount
// point matches by whole component, so /Volumes/设计2 is not under the share.
TEST(CacheIdentity, MacPathsUseTheStateMappings) {
  platform::ScopedOs os(Os::MacOS);
  struct Case {
    const char* path;
    const char* identity;
  };
  const Case cases[] = {
      {"/Volumes/设计/客户/海报.jpg", "//nas01/设计/客户/海报.jpg"},
      {"/Volumes/设计/", "//nas01/设计/"},
      {"/Volumes/设计/a/../b.jpg", "//nas01/设计/b.jpg"},
      {"/Volumes/设计/../私人/b.jpg", "/Volumes/设计/../私人/b.jpg"},  // leaves the share
      {"/Volumes/设计2/b.jpg", "/Volumes/设计2/b.jpg"},
      {"/Users/li/Desktop/b.jpg", "/Users/li/Desktop/b.jpg"},          // unshared disk
  };
  {
    auto state = std::make_shared<FakeCacheState>();
    state->mappings = {kDesignShare};
    ScopedCacheState scoped(state);
    for (const Case& c : cases) EXPECT_EQ(cache_identity_path(c.path), c.identity) << c.path;
  }
  // Without a state (command-line runs) a mac path is its own identity.
  EXPECT_EQ(cache_identity_path("/Volumes/设计/客户/海报.jpg"), "/Volumes/设计/客户/海报.jpg");
}

// Size is in bytes and mtime in nanoseconds. The Windows time ends in ...456700 and the mac time
// in ...456789, but both floor to second 1700000000, so the digests agree.
TEST(CacheIdentity, SameSharedFileGetsSameNamesOnMacAndWindows) {
  const std::int64_t size = 123456, mtime = 1700000000123456789;
  std::string mac_digest, mac_thumb, mac_preview;
  {
    platform::ScopedOs os(Os::MacOS);
    auto state = std::make_shared<FakeCacheState>();
    state->mappings = {kDesignShare};
    ScopedCacheState scoped(state);
    mac_digest = cache_digest("/Volumes/设计/客户/海报.psd", size, mtime);
    mac_thumb = thumbnail_name("/Volumes/设计/客户/海报.psd", size, mtime);
    mac_preview = preview_name("/Volumes/设计/客户/海报.psd", size, mtime);
  }
  WindowsWithMappedDrive windows;
  for (const char* path : {"\\\\nas01\\设计\\客户\\海报.psd", "Z:\\客户\\海报.psd"}) {
    // Windows reports the time with 100 ns precision; only whole seconds count.
    EXPECT_EQ(cache_digest(path, size, 1700000000123456700), mac_digest) << path;
    EXPECT_EQ(thumbnail_name(path, size, mtime), mac_thumb) << path;
    EXPECT_EQ(preview_name(path, size, mtime), mac_preview) << path;
  }
  // Each name is the digest plus an extension: .jpg for thumbnails, .png for previews.
  EXPECT_EQ(mac_thumb, mac_digest + ".jpg");
  EXPECT_EQ(mac_preview, mac_digest + ".png");
}

TEST(CacheDigest, HashesIdentitySizeAndWholeSeconds) {
  WindowsWithMappedDrive windows;
  const std::string path = "\\\\nas01\\设计\\客户\\海报.jpg";
  const std::string base = cache_digest(path, 123456, 1700000000000000000);
  // SHA-1 of "//nas01/设计/客户/海报.jpg:123456:1700000000".
  EXPECT_EQ(base, "e88e9d04a51fc7695b4bdfbc3a32b60194d5d0c8");
  // 999999999 ns is still inside second 1700000000, so the digest is unchanged; one byte more or
  // the next whole second gives a new digest.
  EXPECT_EQ(cache_digest(path, 123456, 1700000000999999999), base);
  EXPECT_NE(cache_digest(path, 123457, 1700000000000000000), base);
  EXPECT_NE(cache_digest(path, 123456, 1700000001000000000), base);
  // Times before the epoch round down too: -1.5 s is second -2.
  EXPECT_EQ(cache_digest("/data/pics/a.jpg", 10, -1500000000), "090f0d2831de1c5c78d62c19d9d900a0281a0cc7");
}

// The shared path goes to the cloud root's thumbs folder, and the unshared home path goes to the
// local root's thumbs folder.
TEST(CacheNames, ThumbnailPathFollowsTheFilesCacheRoot) {
  testing::TempDir dir;
  platform::ScopedOs os(Os::MacOS);
  auto state = std::make_shared<FakeCacheState>();
  state->mappings = {kDesignShare};
  state->local_root = dir.str("local");
  state->cloud_root = dir.str("cloud");
  ScopedCacheState scoped(state);
  // Pointing both mount sources at paths that do not exist leaves the volume check undecided, so
  // routing falls back to the state's share mappings. The reset after installing the source keeps
  // cached answers from being reused.
  platform::ScopedMountTableSource no_table({"/nonexistent/mount", "/nonexistent/mounts"});
  _reset_network_volume_cache();
  EXPECT_EQ(thumbnail_path("/Volumes/设计/a.jpg", 1, 0),
            dir.str("cloud/thumbs/" + thumbnail_name("/Volumes/设计/a.jpg", 1, 0)));
  EXPECT_EQ(thumbnail_path("/Users/li/a.jpg", 1, 0), dir.str("local/thumbs/" + thumbnail_name("/Users/li/a.jpg", 1, 0)));
  _reset_network_volume_cache();
}

}  // namespace
}  // namespace kelo::cache

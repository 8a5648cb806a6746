// Share mappings: discovery from the environment pair or the mount table, matching a path
// to its mapping, and the mapping's derived roots.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "paths/share_mapping.h"
#include "platform/mount_table.h"
#include "platform/os.h"

namespace share_mapping_test {

using kelo::paths::ShareMapping;
namespace fs = std::filesystem;

const ShareMapping kDesign{"/Volumes/设计", "nas01", "设计"};

TEST(ShareMapping, DerivesWindowsAndSmbRoots) {
  EXPECT_EQ(kDesign.windows_root(), "\\\\nas01\\设计");
  EXPECT_EQ(kDesign.smb_root(), "smb://nas01/设计");
  EXPECT_EQ(kelo::paths::share_mapping_entry(kDesign).dump(),
            R"({"local_mount":"/Volumes/设计","windows_root":"\\\\nas01\\设计","smb_root":"smb://nas01/设计"})");
}

// The path is normalized first, then it must equal the mount point or continue it with "/".
// Matching is case-sensitive, "//" and "." collapse, and ".." that leaves the mount fails. A
// trailing "/" on the mapping's own mount point is tolerated, as shown below.
TEST(ShareMapping, MatchesOnlyItsMountPointAndBelow) {
  struct Case {
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"/Volumes/设计", true},
      {"/Volumes/设计/", true},
      {"/Volumes/设计/a b/c.psd", true},
      {"/Volumes/设计2/x", false},        // the mount point must be followed by "/"
      {"/volumes/设计/x", false},         // mac matching is case-sensitive
      {"/Volumes/设计/../etc/passwd", false},  // ".." leaves the mount
      {"/Volumes/设计/a/../b", true},
      {"/Volumes//设计/./a", true},
      {"/Volumes", false},
      {"", false},
      {"设计/a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(kelo::paths::mapping_matches_path(c.path, kDesign), c.matches) << c.path;
  EXPECT_TRUE(kelo::paths::mapping_matches_path("/Volumes/设计/a", {"/Volumes/设计/", "nas01", "设计"}));
}

// The longest matching mount point wins whatever the list order. Between equal lengths after
// normalizing ("/Volumes/a" and "/Volumes/a/") the earlier entry wins. "/Volumes/a/b/../x" becomes
// "/Volumes/a/x", so only `a` matches.
TEST(ShareMapping, BestMappingIsTheLongestMountPoint) {
  const ShareMapping a{"/Volumes/a", "h1", "a"};
  const ShareMapping ab{"/Volumes/a/b", "h2", "b"};
  const ShareMapping a_again{"/Volumes/a/", "h3", "a"};
  struct Case {
    const char* path;
    kelo::paths::ShareMappings mappings;
    std::optional<ShareMapping> best;
  };
  const Case cases[] = {
      {"/Volumes/a/b/c", {a, ab}, ab},
      {"/Volumes/a/b/c", {ab, a}, ab},
      {"/Volumes/a/bc", {a, ab}, a},
      {"/Volumes/a/x", {a, a_again}, a},  // equal length: the earlier one
      {"/Volumes/c", {a, ab}, std::nullopt},
      {"/Volumes/a/b/../x", {a, ab}, a},
      {"/Volumes/a", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kelo::paths::best_mapping_for_path(c.path, c.mappings), c.best) << c.path;
}

// An empty path becomes ".". A relative path keeps a ".." it cannot pop ("a/../.." gives ".."),
// while ".." at the root is dropped. Exactly two leading slashes are kept, and three or more
// collapse to one.
TEST(PosixNormalForm, ResolvesDotsAndSlashes) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/Volumes//设计/./a/", "/Volumes/设计/a"}, {"/a/../../b", "/b"}, {"/", "/"},    {"", "."},
      {"a/../..", ".."},                          {"//host/x", "//host/x"}, {"///x", "/x"}, {"a/./b", "a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(kelo::paths::normalize_posix_path(c.in), c.out) << c.in;
}

// The root is normalized before the longest containing mount is chosen. The nas03 entry, whose
// mount differs only by a trailing "/", never wins over the earlier nas01 entry. A ".." can move
// the root into a different mount, as with "other".
TEST(ShareMappingDiscovery, PicksTheLongestContainingSmbMount) {
  const std::vector<ShareMapping> mounts = {
      {"/Volumes/设计", "nas01", "设计"},
      {"/Volumes/设计/sub", "nas02", "sub"},
      {"/Volumes/设计/", "nas03", "dup"},
      {"/Volumes/other", "nas04", "other"},
  };
  struct Case {
    const char* root;
    std::optional<ShareMapping> mapping;
  };
  const Case cases[] = {
      {"/Volumes/设计", ShareMapping{"/Volumes/设计", "nas01", "设计"}},
      {"/Volumes/设计/", ShareMapping{"/Volumes/设计", "nas01", "设计"}},
      {"/Volumes//设计/./素材", ShareMapping{"/Volumes/设计", "nas01", "设计"}},
      {"/Volumes/设计/sub/x", ShareMapping{"/Volumes/设计/sub", "nas02", "sub"}},
      {"/Volumes/设计/../other/x", ShareMapping{"/Volumes/other", "nas04", "other"}},
      {"/Volumes/设计2", std::nullopt},
      {"/Users/me", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kelo::paths::share_mapping_from_mounts(c.root, mounts), c.mapping) << c.root;
}

// Sets or unsets an environment variable for one test.
class ScopedEnv {
 public:
  // The previous value is saved before a change and put back, or unset again, on destruction. A
  // null value unsets the variable. The name is kept as a pointer, so the string it points to must
  // outlive the object.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Every test gets a mac mount program and a Linux mounts file with one SMB share each. The two
// ScopedEnv members unset the environment pair, so values from the shell cannot fix the mapping.
class FindShareMapping : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kelo-share-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    fs::path data = dir_ / "mount-output.txt";
    std::ofstream(data)
        << "/dev/disk3s1s1 on / (apfs, sealed, local, read-only, journaled)\n"
           "//user@nas01/%E8%AE%BE%E8%AE%A1 on /Volumes/设计 (smbfs, nodev, nosuid, mounted by user)\n"
           "//DOM;user@nas02/share on /Volumes/share (smbfs, nodev, nosuid, mounted by user)\n";
    fs::path script = dir_ / "mount";
    std::ofstream(script) << "#!/bin/sh\ncat '" << data.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    mount_program_ = script.string();
    fs::path mounts = dir_ / "mounts";
    std::ofstream(mounts) << "/dev/sda1 / ext4 rw 0 0\n//nas01/设计 /mnt/设计 cifs rw 0 0\n";
    mounts_file_ = mounts.string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string mount_program_, mounts_file_;
  ScopedEnv no_windows_root_{"WINDOWS_SHARE_ROOT", nullptr};
  ScopedEnv no_local_mount_{"LOCAL_SHARE_MOUNT", nullptr};
};

TEST_F(FindShareMapping, ReadsTheMacMountOutput) {
  kelo::platform::ScopedOs mac(kelo::platform::Os::MacOS);
  kelo::platform::ScopedMountTableSource source({mount_program_, mounts_file_});
  // A trailing "/" on the root is accepted, and the "DOM;user@" prefix is dropped from nas02's
  // entry.
  EXPECT_EQ(kelo::paths::find_share_mapping("/Volumes/设计/素材/"), kDesign);
  EXPECT_EQ(kelo::paths::find_share_mapping("/Volumes/share"), (ShareMapping{"/Volumes/share", "nas02", "share"}));
  EXPECT_EQ(kelo::paths::find_share_mapping("/Users/me/Pictures"), std::nullopt);
}

TEST_F(FindShareMapping, ReadsCifsMountsOnLinux) {
  kelo::platform::ScopedOs linux_os(kelo::platform::Os::Linux);
  kelo::platform::ScopedMountTableSource source({mount_program_, mounts_file_});
  // On Linux the mounts file is read; the mac program's shares (such as nas02) do not appear.
  EXPECT_EQ(kelo::paths::find_share_mapping("/mnt/设计/a"), (ShareMapping{"/mnt/设计", "nas01", "设计"}));
  EXPECT_EQ(kelo::paths::find_share_mapping("/home/me"), std::nullopt);
}

// A mount program that does not exist yields no mapping rather than an error. Windows yields none
// even with a working source installed.
TEST_F(FindShareMapping, HasNoneWithoutAMountTable) {
  {
    kelo::platform::ScopedOs mac(kelo::platform::Os::MacOS);
    kelo::platform::ScopedMountTableSource source({(dir_ / "missing").string(), mounts_file_});
    EXPECT_EQ(kelo::paths::find_share_mapping("/Volumes/设计"), std::nullopt);
  }
  kelo::platform::ScopedOs windows(kelo::platform::Os::Windows);
  kelo::platform::ScopedMountTableSource source({mount_program_, mounts_file_});
  EXPECT_EQ(kelo::paths::find_share_mapping("/Volumes/设计"), std::nullopt);
}

// A complete pair overrides the mount table for any root. Both values are trimmed and lose
// trailing separators, and everything after the host's backslash becomes the share ("art\2024").
// The table decides instead when the host has no share or when either value is blank. The per-case
// ScopedEnv objects restore the unset state at the end of each loop pass.
TEST_F(FindShareMapping, EnvironmentPairFixesTheMappingForEveryRoot) {
  kelo::platform::ScopedOs mac(kelo::platform::Os::MacOS);
  kelo::platform::ScopedMountTableSource source({mount_program_, mounts_file_});
  struct Case {
    const char* windows_root;
    const char* local_mount;
    const char* root;
    std::optional<ShareMapping> mapping;
  };
  const Case cases[] = {
      // Every root gets the fixed mapping, also one outside the mount.
      {" \\\\fs01\\art\\ ", " /Volumes/art/ ", "/Users/me", ShareMapping{"/Volumes/art", "fs01", "art"}},
      {"\\\\fs01\\art\\2024", "/Volumes/art", "/Volumes/art/x", ShareMapping{"/Volumes/art", "fs01", "art\\2024"}},
      // No backslash between host and share: the mount table decides.
      {"\\\\fs01\\", "/Volumes/art", "/Volumes/设计/x", kDesign},
      // One of the pair blank: the mount table decides.
      {"\\\\fs01\\art", "  ", "/Volumes/设计/x", kDesign},
  };
  for (const Case& c : cases) {
    ScopedEnv windows_root("WINDOWS_SHARE_ROOT", c.windows_root);
    ScopedEnv local_mount("LOCAL_SHARE_MOUNT", c.local_mount);
    EXPECT_EQ(kelo::paths::find_share_mapping(c.root), c.mapping) << c.windows_root << " " << c.root;
  }
}

}  // namespace

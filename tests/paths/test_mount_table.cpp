// The mount-table readers: macOS `mount` output and Linux /proc/self/mounts, fed as text,
// and the system reader pointed at a fake mount program and a fake mounts file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <algorithm>

#include "platform/mount_table.h"
#include "platform/os.h"

namespace mount_table_test {

using kelo::platform::MountEntry;
using kelo::platform::SmbMount;
namespace fs = std::filesystem;

// The sample mixes well-formed lines with broken ones: the last three lack a host path, lack the "
// on " separator, or lack the closing parenthesis. The expected results below show that the
// "//nohost" line still gives an entry and the last two lines give none. The mount point
// "/Volumes/设计 (2)" itself holds " (", so the options list has to be found without cutting that
// name.
const char* const kMacMountOutput =
    "/dev/disk3s1s1 on / (apfs, sealed, local, read-only, journaled)\n"
    "devfs on /dev (devfs, local, nobrowse)\n"
    "/dev/disk3s5 on /System/Volumes/Data (apfs, local, journaled, nobrowse, protect)\n"
    "map auto_home on /System/Volumes/Data/home (autofs, automounted, nobrowse)\n"
    "//user@nas01/%E8%AE%BE%E8%AE%A1 on /Volumes/设计 (smbfs, nodev, nosuid, mounted by user)\n"
    "//DOM;user@nas02/share on /Volumes/share/ (smbfs, nodev, nosuid, mounted by user)\n"
    "//GUEST:@nas03/Art%20Dept/2024 on /Volumes/2024 (smbfs, nodev, nosuid, mounted by user)\n"
    "//user@nas01/%E8%AE%BE%E8%AE%A1%20(2) on /Volumes/设计 (2) (smbfs, nodev, mounted by user)\n"
    "//user@nas05/bad%FFname on /Volumes/bad (smbfs, nodev)\n"
    "nas04:/export on /Volumes/export (nfs, local, nodev)\n"
    "/dev/disk4s1 on /Volumes/USB (MSDOS, Local, nodev, nosuid, noowners)\n"
    "//nohost on /Volumes/broken (smbfs)\n"
    "a line without the separator\n"
    "x on /Volumes/unclosed (apfs, local\n";

// Twelve of the fourteen lines give an entry, in file order. The boolean is true only with a
// "local" option on a type that is not a network type: autofs has no "local", and nfs stays remote
// although it lists "local". The mount point's trailing "/" is dropped, as "/Volumes/share/"
// shows.
TEST(MacMountOutput, GivesEachVolumeWithItsLocality) {
  const std::vector<MountEntry> expected = {
      {"/", "apfs", true},
      {"/dev", "devfs", true},
      {"/System/Volumes/Data", "apfs", true},
      {"/System/Volumes/Data/home", "autofs", false},  // no "local" option
      {"/Volumes/设计", "smbfs", false},
      {"/Volumes/share", "smbfs", false},
      {"/Volumes/2024", "smbfs", false},
      {"/Volumes/设计 (2)", "smbfs", false},
      {"/Volumes/bad", "smbfs", false},
      {"/Volumes/export", "nfs", false},  // a network type even with "local"
      {"/Volumes/USB", "msdos", true},    // options compared in lower case
      {"/Volumes/broken", "smbfs", false},
  };
  // The parser works on text alone; no program is run here.
  EXPECT_EQ(kelo::platform::parse_macos_mount_entries(kMacMountOutput), expected);
}

// Only smbfs lines that name both a host and a share give an SmbMount, so "//nohost" and the nfs
// line are absent. Whatever precedes "@" (user, "DOM;" domain, "GUEST:" password part) is dropped,
// and the share text is percent-decoded.
TEST(MacMountOutput, GivesSmbSharesDecoded) {
  const std::vector<SmbMount> expected = {
      {"/Volumes/设计", "nas01", "设计"},
      {"/Volumes/share", "nas02", "share"},       // domain and user dropped
      {"/Volumes/2024", "nas03", "Art Dept/2024"},  // everything after the first "/"
      {"/Volumes/设计 (2)", "nas01", "设计 (2)"},
      {"/Volumes/bad", "nas05", "bad\xEF\xBF\xBDname"},  // invalid UTF-8 -> U+FFFD
  };
  EXPECT_EQ(kelo::platform::parse_macos_smb_mounts(kMacMountOutput), expected);
}

const char* const kLinuxMounts =
    "/dev/sda1 / ext4 rw,relatime 0 0\n"
    "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n"
    "//nas01/设计 /mnt/设计 cifs rw,relatime,vers=3.1.1,username=u 0 0\n"
    "//nas02/Art\\040Dept /mnt/art\\040dept/ smb3 rw 0 0\n"
    "//nas03/share/sub /srv/sub cifs rw 0 0\n"
    "nas04:/export /mnt/nfs nfs4 rw,relatime 0 0\n"
    "me@host:/home /mnt/ssh fuse.sshfs rw 0 0\n"
    "tmpfs /tmp tmpfs rw 0 0\n"
    "//hostonly /mnt/none cifs rw 0 0\n"
    "short line\n";

TEST(LinuxMounts, MarksNetworkFileSystemsRemote) {
  const std::vector<MountEntry> expected = {
      {"/", "ext4", true},
      {"/proc", "proc", true},
      {"/mnt/设计", "cifs", false},
      {"/mnt/art dept", "smb3", false},
      {"/srv/sub", "cifs", false},
      {"/mnt/nfs", "nfs4", false},
      {"/mnt/ssh", "fuse.sshfs", false},
      {"/tmp", "tmpfs", true},
      {"/mnt/none", "cifs", false},
  };
  EXPECT_EQ(kelo::platform::parse_linux_mount_entries(kLinuxMounts), expected);
}

TEST(LinuxMounts, GivesCifsSharesAsSmbMounts) {
  const std::vector<SmbMount> expected = {
      {"/mnt/设计", "nas01", "设计"},
      {"/mnt/art dept", "nas02", "Art Dept"},
      {"/srv/sub", "nas03", "share/sub"},
  };
  EXPECT_EQ(kelo::platform::parse_linux_smb_mounts(kLinuxMounts), expected);
}

// Escapes that are not two hex digits ("%zz", the trailing "%4") pass through unchanged. Decoded
// bytes that do not form valid UTF-8, such as a lone "%C3", become U+FFFD. Hex digits are accepted
// in either case.
TEST(PercentDecoding, DecodesUtf8AndReplacesInvalidBytes) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"%E8%AE%BE%E8%AE%A1", "设计"}, {"a%20b", "a b"},         {"%zz%4", "%zz%4"},
      {"%C3", "\xEF\xBF\xBD"},         {"plain", "plain"},        {"%e8%ae%be", "设"},
  };
  for (const Case& c : cases) EXPECT_EQ(kelo::platform::percent_decode_utf8(c.in), c.out) << c.in;
}

// Each test gets its own temp directory, named from the process id and the test name, so parallel
// runs and tests do not share files. TearDown removes it again.
class MountTableReader : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kelo-mount-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A fake `mount` program printing `output` and exiting with `status`.
  std::string fake_mount(const std::string& output, int status) {
    fs::path data = dir_ / "mount-output.txt";
    // The temporary stream is flushed and closed at the end of this statement, so the data is
    // complete before the script can cat it.
    std::ofstream(data) << output;
    fs::path script = dir_ / "mount";
    std::ofstream(script) << "#!/bin/sh\ncat '" << data.string() << "'\necho noise >&2\nexit " << status << "\n";
    // owner_all sets the execute bit that the shebang script needs to be run directly.
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }

  fs::path dir_;
};

TEST_F(MountTableReader, RunsTheMountProgramOnMacOs) {
  kelo::platform::ScopedOs mac(kelo::platform::Os::MacOS);
  // The source pair is {mount program, mounts file}. On macOS only the program is used, so
  // "/nonexistent" is never opened.
  kelo::platform::ScopedMountTableSource source({fake_mount(kMacMountOutput, 0), "/nonexistent"});
  auto mounts = kelo::platform::read_smb_mounts();
  ASSERT_TRUE(mounts.has_value());
  EXPECT_EQ(mounts->front(), (SmbMount{"/Volumes/设计", "nas01", "设计"}));
  auto entries = kelo::platform::read_mount_entries();
  ASSERT_TRUE(entries.has_value());
  // Twelve matches the direct parse above, so the system reader hands the program's whole stdout
  // to the same parser.
  EXPECT_EQ(entries->size(), 12u);
}

TEST_F(MountTableReader, FailsCleanlyWhenTheTableCannotBeRead) {
  {
    kelo::platform::ScopedOs mac(kelo::platform::Os::MacOS);
    // Exit status 1 makes the read fail. The nested `missing` source below then replaces this one
    // until the block ends, so a program that does not exist also yields nullopt.
    kelo::platform::ScopedMountTableSource failing({fake_mount(kMacMountOutput, 1), ""});
    EXPECT_FALSE(kelo::platform::read_smb_mounts().has_value());
    kelo::platform::ScopedMountTableSource missing({(dir_ / "no-such-program").string(), ""});
    EXPECT_FALSE(kelo::platform::read_mount_entries().has_value());
  }
  {
    kelo::platform::ScopedOs linux_os(kelo::platform::Os::Linux);
    kelo::platform::ScopedMountTableSource missing({"", (dir_ / "no-such-file").string()});
    EXPECT_FALSE(kelo::platform::read_mount_entries().has_value());
  }
  kelo::platform::ScopedOs windows(kelo::platform::Os::Windows);
  // Windows has no mount table source at all, so the raw text read fails whatever source is
  // installed.
  EXPECT_FALSE(kelo::platform::read_mount_table_text().has_value());
}

TEST_F(MountTableReader, ReadsTheMountsFileOnLinux) {
  kelo::platform::ScopedOs linux_os(kelo::platform::Os::Linux);
  fs::path file = dir_ / "mounts";
  std::ofstream(file) << kLinuxMounts;
  // On Linux the file is read and the program path is ignored. Only the three cifs/smb3 lines with
  // a share count as SMB mounts.
  kelo::platform::ScopedMountTableSource source({"/nonexistent", file.string()});
  auto mounts = kelo::platform::read_smb_mounts();
  ASSERT_TRUE(mounts.has_value());
  EXPECT_EQ(mounts->size(), 3u);
  // The real table of this machine parses too and always holds the root volume.
  kelo::platform::ScopedMountTableSource real(kelo::platform::MountTableSource{});
  auto entries = kelo::platform::read_mount_entries();
  ASSERT_TRUE(entries.has_value());
  EXPECT_TRUE(std::any_of(entries->begin(), entries->end(), [](const MountEntry& e) { return e.mount_point == "/"; }));
}

}  // namespace

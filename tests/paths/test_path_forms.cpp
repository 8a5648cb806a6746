// Path forms: Windows and SMB tests, conversions between mac paths, UNC paths, SMB URLs and
// mapped drive letters, and the display rows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "paths/path_forms.h"
#include "platform/os.h"
#include "platform/windows_api.h"

namespace path_forms_test {

using kelo::paths::ShareMapping;
using kelo::platform::Os;
using kelo::platform::ScopedOs;
using Opt = std::optional<std::string>;
namespace fs = std::filesystem;

// Fields are local mount point, host and share; the Windows and SMB forms are built from host and
// share.
const ShareMapping kDesign{"/Volumes/设计", "nas01", "设计"};
const ShareMapping kShare{"/Volumes/share", "nas02", "share"};

TEST(WindowsPathForms, RecogniseUncAndDrivePaths) {
  struct Case {
    const char* text;
    bool windows, smb;
  };
  const Case cases[] = {
      {"\\\\nas01\\设计", true, false}, {"//nas01/设计", true, false}, {"D:\\x", true, false},
      {"d:/x", true, false},            {"设:\\x", true, false},        {"D:", false, false},
      {"D:x", false, false},            {"/Volumes/设计", false, false}, {"", false, false},
      {"SMB://nas01/x", false, true},   {"smb://", false, true},        {"smb:/x", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kelo::paths::is_windows_path(c.text), c.windows) << c.text;
    EXPECT_EQ(kelo::paths::is_smb_url(c.text), c.smb) << c.text;
  }
}

// The comparison form turns "/" into "\", drops any trailing separator (even "D:\" becomes "d:")
// and folds case fully: "ß" becomes "ss", the fullwidth "Ｎ" becomes "ｎ", and a final "Σ" becomes
// "σ". Invalid UTF-8 bytes become U+FFFD.
TEST(WindowsPathForms, ComparisonFormFoldsCaseFully) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"//NAS01/Share/", "\\\\nas01\\share"}, {"D:\\Straße\\", "d:\\strasse"}, {"\\\\Ｎas\\ΣΑΣ", "\\\\ｎas\\σασ"},
      {"D:\\", "d:"},                         {"", ""},                         {"bad\xFF", "bad\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(kelo::paths::normalize_windows_path(c.in), c.out) << c.in;
}

// ".." is resolved before comparing but never climbs above host\share. Thus "设计2\..\设计\x" stays in
// share 设计2 and fails, while "设计\..\其他" stays in 设计 and matches.
TEST(WindowsPathForms, PrefixTestsIgnoreCaseAndDotTricks) {
  const kelo::paths::ShareMappings mappings = {kDesign};
  struct Case {
    const char* path;
    bool under_root;
  };
  const Case cases[] = {
      {"\\\\nas01\\设计", true},          {"\\\\NAS01\\设计\\a b\\c.psd", true}, {"//nas01/设计/x", true},
      {"\\\\nas01\\设计2\\x", false},     {"\\\\nas01\\设计2\\..\\设计\\x", false}, {"\\\\nas01\\设计\\a\\..\\b", true},
      {"\\\\nas01\\设计\\..\\其他", true},  // ".." stops at the share, as on Windows
      {"\\\\nas02\\设计\\x", false},      {"/Volumes/设计/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(kelo::paths::path_matches_windows_root(c.path, mappings), c.under_root) << c.path;

  // Only drive and UNC roots are used. A drive root has no share floor, so "D:\素材\..\secret"
  // resolves to "D:\secret", which lies outside "D:\素材".
  const std::vector<std::string> roots = {"/Volumes/设计", "D:\\素材\\", "\\\\nas01\\设计"};
  EXPECT_TRUE(kelo::paths::path_matches_windows_roots("d:/素材/a.jpg", roots));
  EXPECT_TRUE(kelo::paths::path_matches_windows_roots("\\\\NAS01\\设计\\x", roots));
  EXPECT_FALSE(kelo::paths::path_matches_windows_roots("D:\\素材2\\a.jpg", roots));
  EXPECT_FALSE(kelo::paths::path_matches_windows_roots("D:\\素材\\..\\secret", roots));
  EXPECT_FALSE(kelo::paths::path_matches_windows_roots("/Volumes/设计/x", roots));  // mac roots are skipped

  // Scheme and host compare without case, and a trailing "/" is allowed; "设计2" is not under "设计".
  EXPECT_TRUE(kelo::paths::path_matches_smb_root("SMB://NAS01/设计/", mappings));
  EXPECT_TRUE(kelo::paths::path_matches_smb_root("smb://nas01/设计/a/b", mappings));
  EXPECT_FALSE(kelo::paths::path_matches_smb_root("smb://nas01/设计2", mappings));
}

// The host in the URL is spelled as in the matching mapping, not as in the path ("NAS01" comes out
// as "nas01" with kDesign). The share root stays unencoded. Below it, bytes such as space and "#"
// are percent-encoded while ":" and "~" are kept; 图 becomes its three UTF-8 bytes "%E5%9B%BE". A
// trailing backslash gives the bare share URL, and unresolved drive paths give nullopt.
TEST(WindowsPathForms, ConvertToSmbUrlThroughTheFirstCoveringMapping) {
  const ShareMapping upper{"/Volumes/other", "NAS01", "设计"};
  struct Case {
    const char* path;
    kelo::paths::ShareMappings mappings;
    Opt url;
  };
  const Case cases[] = {
      {"\\\\NAS01\\设计\\a b\\c.psd", {kDesign}, "smb://nas01/设计/a%20b/c.psd"},
      {"\\\\nas01\\设计\\", {kDesign}, "smb://nas01/设计"},
      {"//nas01/设计/图#1:v2~x.png", {kDesign}, "smb://nas01/设计/%E5%9B%BE%231:v2~x.png"},
      {"\\\\nas01\\设计\\a\\..\\b.jpg", {kDesign}, "smb://nas01/设计/b.jpg"},
      {"\\\\nas01\\设计\\..\\..\\x.jpg", {kDesign}, "smb://nas01/设计/x.jpg"},  // ".." stops at the share
      {"\\\\nas01\\设计\\x", {upper, kDesign}, "smb://NAS01/设计/x"},             // the first match, not the longest
      {"\\\\nas09\\设计\\x", {kDesign}, std::nullopt},
      {"D:\\x", {kDesign}, std::nullopt},
      {"", {kDesign}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kelo::paths::windows_path_to_smb_url(c.path, c.mappings), c.url) << c.path;
}

// mapped_forms returns the (UNC, SMB) pair for a mac path under the mapping's mount. Unlike
// windows_path_to_smb_url, its SMB form is not percent-encoded ("a b" stays). Leaving the mount by
// ".." or a mere name prefix ("设计2") yields neither form.
TEST(MacPathForms, MapToUncAndSmbThroughTheMount) {
  struct Case {
    const char* path;
    Opt windows, smb;
  };
  const Case cases[] = {
      {"/Volumes/设计", "\\\\nas01\\设计", "smb://nas01/设计"},
      {"/Volumes/设计/", "\\\\nas01\\设计", "smb://nas01/设计"},
      {"/Volumes/设计/a b/c.psd", "\\\\nas01\\设计\\a b\\c.psd", "smb://nas01/设计/a b/c.psd"},
      {"/Volumes/设计/a/../b.psd", "\\\\nas01\\设计\\b.psd", "smb://nas01/设计/b.psd"},
      {"/Volumes/设计/../share/x", std::nullopt, std::nullopt},
      {"/Volumes/设计2/x", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto [windows, smb] = kelo::paths::mapped_forms(c.path, kDesign);
    EXPECT_EQ(windows, c.windows) << c.path;
    EXPECT_EQ(smb, c.smb) << c.path;
  }
  // mac_path_to_windows_path searches the list, so a path under kShare converts even though
  // kDesign comes first.
  EXPECT_EQ(kelo::paths::mac_path_to_windows_path("/Volumes/share/x/y.ai", {kDesign, kShare}), "\\\\nas02\\share\\x\\y.ai");
  EXPECT_EQ(kelo::paths::mac_path_to_windows_path("/Users/me/x.ai", {kDesign, kShare}), std::nullopt);
}

// A Windows server whose drive Z: is mapped to \\nas01\share and whose D: is a fixed disk.
class MappedDrives : public ::testing::Test {
 protected:
  // Drive answers are cached for the process, so the cache is cleared on both sides of each test;
  // otherwise another test's answers would leak in. Y: returns a string that is not a UNC path.
  void SetUp() override {
    kelo::paths::_clear_drive_unc_cache_for_test();
    api_->map_drive("Z:", "\\\\nas01\\share\\");
    api_->map_drive("Y:", "not-a-unc-answer");
  }
  void TearDown() override { kelo::paths::_clear_drive_unc_cache_for_test(); }

  std::shared_ptr<kelo::platform::FakeWindowsApi> api_ = std::make_shared<kelo::platform::FakeWindowsApi>();
  // Declared after api_, so it is built with the live fake and destroyed before api_ is released.
  kelo::platform::ScopedWindowsApi installed_{api_};
};

// Only "letter:" followed by a separator or the end of the text is a drive path. The answer's
// trailing backslash is trimmed, so "Z:" gives "\\nas01\share", and "/" in the rest becomes "\".
// An answer lacking two leading backslashes (Y:) or a fixed disk (D:) gives nullopt.
TEST_F(MappedDrives, ResolveToUncOnAWindowsServer) {
  ScopedOs windows(Os::Windows);
  struct Case {
    const char* path;
    Opt unc;
  };
  const Case cases[] = {
      {"Z:\\a\\b", "\\\\nas01\\share\\a\\b"},
      {"z:/a/b", "\\\\nas01\\share\\a\\b"},
      {"Z:", "\\\\nas01\\share"},
      {"Za:\\x", std::nullopt},
      {"Z:a", std::nullopt},  // drive-relative: not a drive path
      {"D:\\x", std::nullopt},  // not a network drive
      {"Y:\\x", std::nullopt},  // answer without two leading backslashes
      {"\\\\nas01\\share", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kelo::paths::resolve_mapped_drive_to_unc(c.path), c.unc) << c.path;
}

// Eight threads make 400 queries for each of two drives, yet the fake counts 2 to 16 calls. Each
// drive is asked at least once, and at most once per thread if threads race before the first
// answer is stored. The raw query keeps the trailing backslash, and "no answer" is cached as well.
TEST_F(MappedDrives, AskTheSystemOncePerDriveForTheLifeOfTheProcess) {
  ScopedOs windows(Os::Windows);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(kelo::paths::_query_drive_unc("z:\\"), "\\\\nas01\\share\\");
        EXPECT_EQ(kelo::paths::_query_drive_unc("D:"), std::nullopt);
      }
    });
  for (auto& t : threads) t.join();
  int after_first = api_->wnet_calls();
  EXPECT_GE(after_first, 2);
  EXPECT_LE(after_first, 16);  // at most one racing ask per drive and thread
  // A drive mapped later is not noticed: the negative answer stays.
  api_->map_drive("D:", "\\\\nas02\\late");
  EXPECT_EQ(kelo::paths::_query_drive_unc("D:"), std::nullopt);
  EXPECT_EQ(api_->wnet_calls(), after_first);
}

// On non-Windows systems resolution stops before any system call, so the fake's counter stays 0.
TEST_F(MappedDrives, AreNeverAskedOnOtherSystems) {
  for (Os os : {Os::MacOS, Os::Linux}) {
    ScopedOs other(os);
    EXPECT_EQ(kelo::paths::resolve_mapped_drive_to_unc("Z:\\a"), std::nullopt);
  }
  EXPECT_EQ(api_->wnet_calls(), 0);
}

// Without mappings, the mac form is "/Volumes/<share>/<rest>" taken from the UNC text. A host with
// no share gives no mac form. A UNC input keeps its own spelling, including a trailing backslash,
// but ".." is collapsed and cannot pass the share. On Windows a mapped drive is first resolved to
// UNC, while an unmapped drive path stays as typed. Surrounding spaces are trimmed; relative or
// blank input gives nothing.
TEST_F(MappedDrives, DualDisplayPathsGiveOnlyOpenableForms) {
  struct Case {
    Os os;
    const char* path;
    Opt windows, mac;
  };
  const Case cases[] = {
      {Os::MacOS, "//nas01/share/a", "\\\\nas01\\share\\a", "/Volumes/share/a"},
      {Os::MacOS, "\\\\nas01\\设计\\a b\\c.psd", "\\\\nas01\\设计\\a b\\c.psd", "/Volumes/设计/a b/c.psd"},
      {Os::MacOS, "\\\\nas01\\share\\", "\\\\nas01\\share\\", "/Volumes/share"},
      {Os::MacOS, "\\\\nas01\\share\\..\\..\\etc", "\\\\nas01\\share\\etc", "/Volumes/share/etc"},
      {Os::MacOS, "\\\\nas01", "\\\\nas01", std::nullopt},
      {Os::MacOS, "\\\\nas01\\", "\\\\nas01\\", std::nullopt},
      {Os::MacOS, "D:\\x", "D:\\x", std::nullopt},
      {Os::Windows, "D:\\x", "D:\\x", std::nullopt},
      {Os::Windows, "Z:\\x", "\\\\nas01\\share\\x", "/Volumes/share/x"},
      {Os::Windows, "z:/x/../y", "\\\\nas01\\share\\y", "/Volumes/share/y"},
      {Os::MacOS, "  /Volumes/设计/a  ", std::nullopt, "/Volumes/设计/a"},
      {Os::MacOS, "relative/x", std::nullopt, std::nullopt},
      {Os::MacOS, "   ", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedOs os(c.os);
    auto [windows, mac] = kelo::paths::dual_display_paths(c.path);
    EXPECT_EQ(windows, c.windows) << c.path;
    EXPECT_EQ(mac, c.mac) << c.path;
  }
}

// Rows come Windows first, then Mac. "openable" is true only on the row for the current system,
// and Linux marks the Mac row. Without a UNC only the Mac row appears, and an empty path gives an
// empty array.
TEST(DisplayPaths, MarkTheServersOwnSystemOpenable) {
  const std::string mac_path = "/Volumes/设计/a.psd";
  const std::string unc = "\\\\nas01\\设计\\a.psd";
  {
    ScopedOs mac(Os::MacOS);
    EXPECT_EQ(kelo::paths::display_paths_for(mac_path, unc).dump(),
              R"([{"os":"windows","label":"Windows","path":"\\\\nas01\\设计\\a.psd","openable":false},)"
              R"({"os":"mac","label":"Mac","path":"/Volumes/设计/a.psd","openable":true}])");
    EXPECT_EQ(kelo::paths::display_paths_for(mac_path).dump(),
              R"([{"os":"mac","label":"Mac","path":"/Volumes/设计/a.psd","openable":true}])");
    EXPECT_EQ(kelo::paths::display_paths_for("").dump(), "[]");
  }
  {
    ScopedOs windows(Os::Windows);
    auto entries = kelo::paths::display_paths_for(mac_path, unc);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0]["openable"].get<bool>());
    EXPECT_FALSE(entries[1]["openable"].get<bool>());
    // The path's own Windows form wins over the one from a mapping.
    EXPECT_EQ(kelo::paths::display_paths_for("\\\\nas02\\x\\y", unc)[0]["path"], "\\\\nas02\\x\\y");
  }
  ScopedOs linux_os(Os::Linux);
  auto entries = kelo::paths::display_paths_for(mac_path, unc);
  EXPECT_FALSE(entries[0]["openable"].get<bool>());
  EXPECT_TRUE(entries[1]["openable"].get<bool>());
}

// Symlinks and ".." are resolved before the prefix test. A link leading out of the folder fails, a
// link leading in succeeds, and components that do not exist yet are still accepted. The sibling
// "lib2" fails, and a trailing "/" on the parent is ignored.
TEST(Containment, ResolvesLinksAndDotsBeforeComparing) {
  fs::path dir = fs::temp_directory_path() / ("kelo-contain-" + std::to_string(::getpid()));
  fs::create_directories(dir / "lib" / "a");
  fs::create_directories(dir / "outside");
  fs::create_symlink(dir / "outside", dir / "lib" / "escape");
  fs::create_symlink(dir / "lib" / "a", dir / "alias");
  const std::string lib = (dir / "lib").string();
  struct Case {
    std::string path, parent;
    bool inside;
  };
  const Case cases[] = {
      {lib, lib, true},
      {lib + "/a/x.jpg", lib, true},
      {lib + "/missing/deeper/x.jpg", lib, true},
      {lib + "/../outside/x.jpg", lib, false},
      {lib + "/a/../../outside", lib, false},
      {lib + "/escape/x.jpg", lib, false},  // a link out of the folder
      {(dir / "alias" / "x.jpg").string(), lib, true},  // a link into it
      {lib + "2/x", lib, false},
      {lib + "/a", lib + "/", true},
  };
  for (const Case& c : cases) EXPECT_EQ(kelo::paths::is_relative_to_path(c.path, c.parent), c.inside) << c.path;
  fs::remove_all(dir);
}

}  // namespace

// The path-variants record each search result carries.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "paths/path_forms.h"
#include "paths/path_variants.h"
#include "platform/os.h"
#include "platform/windows_api.h"

namespace path_variants_test {

using kelo::paths::ShareMapping;
using kelo::platform::Os;
using kelo::platform::ScopedOs;

// kDeeper's mount lies inside kDesign's, so paths under it test that the longer mount point wins.
const ShareMapping kDesign{"/Volumes/设计", "nas01", "设计"};
const ShareMapping kDeeper{"/Volumes/设计/部门", "nas02", "dept"};

// The JSON keys come out in the order path, mac_path, windows_path, smb_path, is_cloud,
// display_paths, and the expected strings depend on that order. A UNC input leaves windows_path
// and smb_path null yet still gets both rows and is_cloud true. A path that leaves the share by
// ".." is handled like a local disk.
TEST(PathVariants, GiveEveryFormThroughTheBestMapping) {
  // On a Windows server a mac path's network status comes from the mappings alone.
  ScopedOs windows(Os::Windows);
  const kelo::paths::ShareMappings mappings = {kDesign, kDeeper};
  struct Case {
    const char* path;
    const char* record;
  };
  const Case cases[] = {
      {"/Volumes/设计",
       R"({"path":"/Volumes/设计","mac_path":"/Volumes/设计","windows_path":"\\\\nas01\\设计","smb_path":"smb://nas01/设计",)"
       R"("is_cloud":true,"display_paths":[{"os":"windows","label":"Windows","path":"\\\\nas01\\设计","openable":true},)"
       R"({"os":"mac","label":"Mac","path":"/Volumes/设计","openable":false}]})"},
      {"/Volumes/设计/a b/c.psd",
       R"({"path":"/Volumes/设计/a b/c.psd","mac_path":"/Volumes/设计/a b/c.psd","windows_path":"\\\\nas01\\设计\\a b\\c.psd",)"
       R"("smb_path":"smb://nas01/设计/a b/c.psd","is_cloud":true,"display_paths":[{"os":"windows","label":"Windows",)"
       R"("path":"\\\\nas01\\设计\\a b\\c.psd","openable":true},{"os":"mac","label":"Mac","path":"/Volumes/设计/a b/c.psd","openable":false}]})"},
      {"/Volumes/设计/部门/x.jpg",
       R"({"path":"/Volumes/设计/部门/x.jpg","mac_path":"/Volumes/设计/部门/x.jpg","windows_path":"\\\\nas02\\dept\\x.jpg",)"
       R"("smb_path":"smb://nas02/dept/x.jpg","is_cloud":true,"display_paths":[{"os":"windows","label":"Windows",)"
       R"("path":"\\\\nas02\\dept\\x.jpg","openable":true},{"os":"mac","label":"Mac","path":"/Volumes/设计/部门/x.jpg","openable":false}]})"},
      // A UNC path has both rows from its text alone, mac_path included as stored.
      {"\\\\nas01\\设计\\a.jpg",
       R"({"path":"\\\\nas01\\设计\\a.jpg","mac_path":"\\\\nas01\\设计\\a.jpg","windows_path":null,"smb_path":null,)"
       R"("is_cloud":true,"display_paths":[{"os":"windows","label":"Windows","path":"\\\\nas01\\设计\\a.jpg","openable":true},)"
       R"({"os":"mac","label":"Mac","path":"/Volumes/设计/a.jpg","openable":false}]})"},
      // A local disk: only its own system's row.
      {"/Users/me/a.jpg",
       R"({"path":"/Users/me/a.jpg","mac_path":"/Users/me/a.jpg","windows_path":null,"smb_path":null,"is_cloud":false,)"
       R"("display_paths":[{"os":"mac","label":"Mac","path":"/Users/me/a.jpg","openable":false}]})"},
      // ".." does not smuggle a path into the share.
      {"/Volumes/设计/../etc/x",
       R"({"path":"/Volumes/设计/../etc/x","mac_path":"/Volumes/设计/../etc/x","windows_path":null,"smb_path":null,)"
       R"("is_cloud":false,"display_paths":[{"os":"mac","label":"Mac","path":"/Volumes/设计/../etc/x","openable":false}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(kelo::paths::path_variants(c.path, mappings).dump(), c.record) << c.path;
}

// With a single optional mapping the forms are filled only when the path lies under that mapping.
// With none, even a path under /Volumes/设计 gets null forms and a single row.
TEST(PathVariants, UseASingleMappingOnlyWhereItMatches) {
  ScopedOs mac(Os::MacOS);
  auto inside = kelo::paths::path_variants("/Volumes/设计/x.ai", std::optional<ShareMapping>(kDesign));
  EXPECT_EQ(inside["windows_path"], "\\\\nas01\\设计\\x.ai");
  EXPECT_EQ(inside["smb_path"], "smb://nas01/设计/x.ai");
  EXPECT_EQ(inside["display_paths"].size(), 2u);
  auto outside = kelo::paths::path_variants("/Volumes/设计2/x.ai", std::optional<ShareMapping>(kDesign));
  EXPECT_TRUE(outside["windows_path"].is_null());
  EXPECT_TRUE(outside["smb_path"].is_null());
  auto none = kelo::paths::path_variants("/Volumes/设计/x.ai");
  EXPECT_TRUE(none["windows_path"].is_null());
  EXPECT_EQ(none["display_paths"].size(), 1u);
}

// Empty mappings still make a mapped drive a network path: both rows come from the UNC resolved
// through the fake. The cache is cleared before and after so that this answer stays within this
// test.
TEST(PathVariants, ShowAMappedDriveInBothForms) {
  kelo::paths::_clear_drive_unc_cache_for_test();
  auto api = std::make_shared<kelo::platform::FakeWindowsApi>();
  api->map_drive("Z:", "\\\\nas01\\share");
  kelo::platform::ScopedWindowsApi installed(api);
  ScopedOs windows(Os::Windows);
  auto record = kelo::paths::path_variants("Z:\\图\\a.png", kelo::paths::ShareMappings{});
  EXPECT_EQ(record["is_cloud"], true);
  EXPECT_EQ(record["display_paths"].dump(),
            R"([{"os":"windows","label":"Windows","path":"\\\\nas01\\share\\图\\a.png","openable":true},)"
            R"({"os":"mac","label":"Mac","path":"/Volumes/share/图/a.png","openable":false}])");
  kelo::paths::_clear_drive_unc_cache_for_test();
}

}  // namespace path_variants_test

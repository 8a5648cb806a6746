// Scope identifiers, root labels, folder counts and the scope tree payloads, over real folders
// and a real index database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "indexing/scan.h"
#include "search/scopes.h"
#include "search_fixture.h"

namespace kelo::search {
namespace {

namespace fs = std::filesystem;
using testing::features_scoring;
using testing::write_image;

// Runs f and returns the message of the ValueError it throws, or "" when it throws none, so each
// expectation compares error text and "" means success; exceptions of any other type are not
// caught and escape to the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

// The label is the last path component, and trailing slashes are ignored. When that name is
// already in `used`, the label widens to the last two components; when those are taken too, it
// becomes the whole path. Backslash paths split the same way. A root with no component name, such
// as "/" or "C:\\", keeps its path as its label. The test records each returned label in `used`
// before the next call.
TEST(LibraryRootLabel, TellsEqualFolderNamesApart) {
  std::set<std::string> used;
  EXPECT_EQ(library_root_label("/Volumes/nas1/设计", &used), "设计");
  used.insert("设计");
  EXPECT_EQ(library_root_label("/Volumes/nas2/设计/", &used), "nas2/设计");
  used.insert("nas2/设计");
  EXPECT_EQ(library_root_label("/x/nas2/设计", &used), "/x/nas2/设计");
  EXPECT_EQ(library_root_label("D:\\素材"), "素材");
  EXPECT_EQ(library_root_label("/"), "/");
  EXPECT_EQ(library_root_label("C:\\"), "C:\\");
}

// "root:N" counts enabled roots only. A bare relative path is accepted only when exactly one root
// is enabled. A blank id parses to no index and no segments. An index past the enabled roots is
// stale, even one too large for size_t. A malformed index or a "..", "." or backslash segment is a
// format error instead.
TEST(ParseScopeId, AcceptsTheFormsAndRefusesBadOrStaleOnes) {
  // The middle root is disabled, so `two` has two enabled roots and `one` has one.
  const std::vector<LibraryRoot> two = {{"/r0", true}, {"/off", false}, {"/r1", true}};
  const std::vector<LibraryRoot> one = {{"/r0", true}, {"/off", false}};
  struct Case { const std::vector<LibraryRoot>* roots; std::string id; std::optional<size_t> index;
                std::vector<std::string> segments; std::string error; };
  const Case cases[] = {
      {&two, "  ", std::nullopt, {}, ""},
      {&two, "root:1/a/b", 1, {"a", "b"}, ""},  // positions count enabled roots only
      {&two, "root:0// a /b/ ", 0, {"a", "b"}, ""},
      {&one, "a/b", 0, {"a", "b"}, ""},
      {&two, "a/b", std::nullopt, {}, SCOPE_FORMAT_ERROR},
      {&two, "root:2", std::nullopt, {}, SCOPE_STALE_ERROR},
      {&two, "root:99999999999999999999", std::nullopt, {}, SCOPE_STALE_ERROR},
      {&two, "root:x", std::nullopt, {}, SCOPE_FORMAT_ERROR},
      {&two, "root:", std::nullopt, {}, SCOPE_FORMAT_ERROR},
      {&two, "root:-1", std::nullopt, {}, SCOPE_FORMAT_ERROR},
      {&two, "root:0/a/../b", std::nullopt, {}, SCOPE_FORMAT_ERROR},
      {&two, "root:0/a\\b", std::nullopt, {}, SCOPE_FORMAT_ERROR},
      {&one, "./x", std::nullopt, {}, SCOPE_FORMAT_ERROR},
  };
  // When parsing throws, the expectations inside the lambda never run and only the error text is
  // compared. When it succeeds, error is "" and enabled_roots must hold only the enabled roots.
  for (const Case& c : cases) {
    std::string error = error_of([&] {
      ParsedScope p = parse_scope_id(*c.roots, c.id);
      EXPECT_EQ(p.root_index, c.index) << c.id;
      EXPECT_EQ(p.segments, c.segments) << c.id;
      EXPECT_EQ(p.enabled_roots.size(), c.roots == &two ? 2u : 1u);
    });
    EXPECT_EQ(error, c.error) << c.id;
  }
  // Segments are trimmed and empty ones dropped; with no segments the id is the bare "root:N".
  EXPECT_EQ(scope_id_from_parts(1, {" a ", "", "b"}), "root:1/a/b");
  EXPECT_EQ(scope_id_from_parts(0, {}), "root:0");
}

// Both roots end in "设计", so their labels must be told apart. Disk and index differ on purpose.
// "Empty" exists only on disk, and "Gone" exists only in the index. The index also holds a file
// under the sibling "设计2", whose path starts with the same characters as root_ but lies outside
// it.
class ScopeTest : public testing::SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    root_ = (dir_ / "lib" / "设计").string();
    other_ = (dir_ / "other" / "设计").string();
    // "aXb" sits beside "a%b" and "a_b" so that a pattern treating "%" or "_" as a wildcard would
    // also match it.
    for (const char* d : {"A/B", "a%b", "aXb", "a_b", "Empty", ".hidden"}) fs::create_directories(fs::path(root_) / d);
    fs::create_directories(fs::path(root_) / indexing::CACHE_FOLDER_NAME);
    fs::create_directories(other_);
    std::ofstream(fs::path(root_) / "plain-file.txt") << "x";
    auto con = index_store::connect_db(db_file());
    for (const char* p : {"x.png", "A/1.png", "A/B/2.png", ".hidden/3.png", "a%b/5.png", "aXb/6.png", "a_b/7.png",
                          "a_b/8.png", "Gone/9.png"})
      write_image(con, root_ + "/" + p, features_scoring(0.9));
    write_image(con, std::string(root_ + "/") + indexing::CACHE_FOLDER_NAME + "/4.png", features_scoring(0.9));
    write_image(con, other_ + "/Q/1.png", features_scoring(0.9));
    write_image(con, (dir_ / "lib" / "设计2" / "no.png").string(), features_scoring(0.9));
    con.commit();
  }
  std::string root_, other_;
};

// The index holds 12 rows in all. Ten are under root_: the nine listed in SetUp plus the cache
// image, which these totals include. One is under other_, and one is under "设计2", which root_ must
// not count.
TEST_F(ScopeTest, CountsPerRootAndPerFolder) {
  const std::vector<LibraryRoot> roots = {{root_, true}, {other_, true}};
  auto by_root = count_indexed_by_root(db_file(), roots);
  EXPECT_EQ(by_root[root_], 10);
  EXPECT_EQ(by_root[other_], 1);
  EXPECT_EQ(count_indexed(db_file(), root_), 10);
  EXPECT_EQ(count_indexed(db_file(), std::nullopt), 12);
  EXPECT_EQ(count_indexed(db_file(), std::string()), 0);
  // The duplicated root counts once and the disabled one not at all, giving 10 rather than 20 or
  // 11. An empty root list counts nothing, while an absent list counts the whole index.
  EXPECT_EQ(count_indexed_roots(db_file(), std::vector<LibraryRoot>{{root_, true}, {root_, true}, {other_, false}}), 10);
  EXPECT_EQ(count_indexed_roots(db_file(), std::vector<LibraryRoot>{}), 0);
  EXPECT_EQ(count_indexed_roots(db_file(), std::optional<std::vector<LibraryRoot>>{}), 12);

  // The image directly in the root counts for the root only; hidden and cache folders never.
  FolderCounts folders = indexed_first_level_folder_counts(root_, db_file());
  // "Gone" is counted though it has no folder, and "Empty" is missing because no image lies in it.
  // "A" has 2 because A/B/2.png counts toward its first-level folder.
  EXPECT_EQ(folders, (FolderCounts{{"A", 2}, {"Gone", 1}, {"a%b", 1}, {"aXb", 1}, {"a_b", 2}}));
  // "%" and "_" are literal in folder patterns.
  EXPECT_EQ(indexed_descendant_count(root_ + "/a%b", db_file()), 1);
  // 2, not 3: the "a_b" prefix must not also take aXb/6.png.
  EXPECT_EQ(indexed_descendant_count(root_ + "/a_b", db_file()), 2);
}

TEST_F(ScopeTest, FlatOptionsComeFromTheDiskOrElseFromTheIndex) {
  Json one = list_scope_options({{root_, true}}, db_file());
  std::vector<std::string> names;
  for (const Json& o : one) names.push_back(o["name"]);
  // Real folders only while the root can be listed: "Gone" exists in the index alone.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a%b", "a_b", "aXb", "Empty"}));
  // With a single root the name is the bare folder, and rel_path repeats the scope id.
  EXPECT_EQ(one[0].dump(), Json({{"name", "A"}, {"rel_path", "root:0/A"}, {"scope_id", "root:0/A"}, {"root", root_},
                                 {"root_index", 0}, {"folder", "A"}, {"indexed_count", 2}})
                               .dump());
  EXPECT_EQ(one[4]["indexed_count"], 0);

  const std::string gone_root = (dir_ / "unmounted").string();
  auto con = index_store::connect_db(db_file());
  write_image(con, gone_root + "/K/1.png", features_scoring(0.9));
  con.commit();
  // With several roots, each root gets a "素材库：<label>" header followed by its folders, named
  // "<label> / <folder>". The second header sits at index 6: the first header plus its five
  // folders come before it.
  Json two = list_scope_options({{root_, true}, {gone_root, true}}, db_file());
  EXPECT_EQ(two[0]["name"], "素材库：设计");
  EXPECT_EQ(two[0]["indexed_count"], 10);
  EXPECT_EQ(two[1]["name"], "设计 / A");
  EXPECT_EQ(two[6]["name"], "素材库：unmounted");
  EXPECT_EQ(two[7]["name"], "unmounted / K");  // unreachable root: folders from the index
  EXPECT_EQ(two[7]["scope_id"], "root:1/K");
  // Here rel_path is the folder alone, without a root prefix.
  EXPECT_EQ(list_first_level_folders(gone_root, db_file()).dump(),
            R"([{"name":"K","rel_path":"K","indexed_count":1}])");
}

TEST_F(ScopeTest, ChildrenPayloads) {
  const std::vector<LibraryRoot> roots = {{root_, true}, {other_, true}};
  // The empty scope is the whole library. Its parent is null, and its children are the roots with
  // their counts. other_ is labelled "other/设计" because "设计" is taken by the first root.
  Json all = list_scope_children(roots, "", db_file());
  EXPECT_EQ(all.dump(), Json({{"scope_id", ""}, {"label", "全部素材"}, {"parent_scope_id", nullptr},
                              {"can_select", true},
                              {"children", Json::array({
                                               Json{{"name", "素材库：设计"}, {"scope_id", "root:0"}, {"indexed_count", 10}},
                                               Json{{"name", "素材库：other/设计"}, {"scope_id", "root:1"}, {"indexed_count", 1}},
                                           })}})
                            .dump());
  Json root = list_scope_children(roots, "root:0", db_file());
  EXPECT_EQ(root["label"], "素材库：设计");
  EXPECT_EQ(root["parent_scope_id"], "");
  EXPECT_EQ(root["indexed_count"], 10);
  std::vector<std::string> ids;
  for (const Json& c : root["children"]) ids.push_back(c["scope_id"]);
  // Folders from the index alone ("Gone") follow the folders found on disk.
  EXPECT_EQ(ids, (std::vector<std::string>{"root:0/A", "root:0/a%b", "root:0/a_b", "root:0/aXb", "root:0/Empty",
                                           "root:0/Gone"}));
  Json folder = list_scope_children(roots, "root:0/A", db_file());
  EXPECT_EQ(folder["label"], "设计 / A");
  EXPECT_EQ(folder["parent_scope_id"], "root:0");
  EXPECT_EQ(folder["indexed_count"], 2);
  EXPECT_EQ(folder["children"].dump(), R"([{"name":"B","scope_id":"root:0/A/B","indexed_count":1}])");
  // A nested scope's parent is its id minus the last segment.
  EXPECT_EQ(list_scope_children(roots, "root:0/A/B", db_file())["parent_scope_id"], "root:0/A");
  // The message names the path under the root. A regular file is refused in the same way as a
  // missing folder.
  EXPECT_EQ(error_of([&] { list_scope_children(roots, "root:0/Nope/x", db_file()); }), "搜索范围不存在：Nope/x");
  EXPECT_EQ(error_of([&] { list_scope_children(roots, "root:0/plain-file.txt", db_file()); }),
            "搜索范围不存在：plain-file.txt");
  EXPECT_EQ(error_of([&] { list_scope_children(roots, "root:5", db_file()); }), SCOPE_STALE_ERROR);
}

// The disabled root is skipped both in "" and in the numbering, so "root:1" is other_ and "root:2"
// is gone_root.
TEST_F(ScopeTest, ResolvesScopesToFolders) {
  const std::string gone_root = (dir_ / "unmounted").string();
  const std::vector<LibraryRoot> roots = {{root_, true}, {"/disabled", false}, {other_, true}, {gone_root, true}};
  auto [all, all_label] = resolve_scope_paths(roots, "");
  EXPECT_EQ(all, (std::vector<std::string>{root_, other_, gone_root}));
  EXPECT_EQ(all_label, "全部素材");
  auto [one, one_label] = resolve_scope_paths(roots, "root:1");
  EXPECT_EQ(one, std::vector<std::string>{other_});
  EXPECT_EQ(one_label, "素材库：设计");  // no used-label rule here
  auto [deep, deep_label] = resolve_scope_paths(roots, "root:0/A/B");
  EXPECT_EQ(deep, std::vector<std::string>{root_ + "/A/B"});
  // Each folder segment is joined to the root label with " / ".
  EXPECT_EQ(deep_label, "设计 / A / B");
  // An unreachable root is not looked at: the search still runs on the index.
  EXPECT_EQ(resolve_scope_paths(roots, "root:2/K").first, std::vector<std::string>{gone_root + "/K"});
  EXPECT_EQ(error_of([&] { resolve_scope_paths(roots, "root:0/Nope"); }), "搜索范围不存在：Nope");
  // A link inside the library that leads out of it is no scope.
  fs::create_directory_symlink(other_, fs::path(root_) / "link");
  EXPECT_EQ(error_of([&] { resolve_scope_paths(roots, "root:0/link"); }), SCOPE_OUTSIDE_ROOT_ERROR);
}

}  // namespace
}  // namespace kelo::search

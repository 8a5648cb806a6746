/*
 * Tests for turning index roots into SQL path filters and for checking in code whether a stored
 * path lies under a root. path_prefix_variants spells a root with each separator choice.
 * escape_sql_like protects LIKE wildcards, and path_like_where joins the escaped variants into one
 * OR condition whose patterns are bound parameters. The kUnderCases table drives both
 * relative_path_under/path_is_under and existing_image_records_for_roots over a real database, so
 * the code test and the SQL filter must agree.
 */
#include <gtest/gtest.h>

#include <set>

#include "index_store/path_queries.h"
#include "index_store/schema.h"
#include "index_store/writes.h"
#include "store_fixture.h"

namespace kelo::index_store::testing {
namespace {

TEST(PathPrefixVariants, CoverEverySeparatorSpelling) {
  using V = std::vector<std::string>;
  // Trailing separators collapse. The body uses one separator throughout and the trailing one is
  // spelled either way: 2 × 2 = 4 variants.
  EXPECT_EQ(path_prefix_variants("/Volumes/设计//"), (V{"/Volumes/设计/", "/Volumes/设计\\", "\\Volumes\\设计/",
                                                          "\\Volumes\\设计\\"}));
  // A drive root yields the bare drive plus each separator after it.
  EXPECT_EQ(path_prefix_variants("C:\\"), (V{"C:", "C:/", "C:\\"}));
  EXPECT_EQ(path_prefix_variants("D:\\a/b").size(), 6u);
  // Roots made only of separators, or empty, yield no prefix and so can match nothing.
  EXPECT_EQ(path_prefix_variants("/"), V{});
  EXPECT_EQ(path_prefix_variants("\\/"), V{});
  EXPECT_EQ(path_prefix_variants(""), V{});
}

TEST(EscapeSqlLike, EscapesTheEscapeCharacterFirst) {
  // The backslash is doubled first, so the escapes later added before % and _ are not doubled
  // again: a\b%c_d becomes a\\b\%c\_d.
  EXPECT_EQ(escape_sql_like("a\\b%c_d"), "a\\\\b\\%c\\_d");
  EXPECT_EQ(escape_sql_like("素材"), "素材");
}

TEST(PathLikeWhere, FixedTextWithBoundPatterns) {
  // "(0)" is always false in SQLite, so no roots select no rows while the SQL stays valid.
  SqlCondition none = path_like_where({});
  EXPECT_EQ(none.sql, "(0)");
  EXPECT_TRUE(none.params.empty());
  EXPECT_EQ(path_like_where({"/", ""}).sql, "(0)");

  // "C:" gives 3 patterns and "/x'y" gives 4, making 7 LIKE clauses. The quote stays in a bound
  // parameter and never reaches the SQL text. The second argument names the column.
  SqlCondition two = path_like_where({"C:", "/x'y"}, "r.path");
  EXPECT_EQ(two.sql, "(r.path LIKE ? ESCAPE '\\' OR r.path LIKE ? ESCAPE '\\' OR r.path LIKE ? ESCAPE '\\' OR "
                     "r.path LIKE ? ESCAPE '\\' OR r.path LIKE ? ESCAPE '\\' OR r.path LIKE ? ESCAPE '\\' OR "
                     "r.path LIKE ? ESCAPE '\\')");
  // Each pattern is an escaped variant followed by %, which is why every backslash appears
  // doubled.
  EXPECT_EQ(two.params, (std::vector<std::string>{"C:%", "C:/%", "C:\\\\%", "/x'y/%", "/x'y\\\\%", "\\\\x'y/%",
                                                  "\\\\x'y\\\\%"}));
}

// One root and one stored path: whether the path is under the root and what lies below it.
// The same answer must come from the path test and from the LIKE condition over a real
// database, so the two can never disagree about what a root holds.
struct UnderCase {
  std::string root;
  std::string path;
  std::optional<std::string> relative;  // nothing: not under the root
};

// The root itself counts as under with an empty relative path. Drive letters are compared with
// their case. % and _ in a root match only literally. A backslash inside a POSIX root is read as a
// separator. Under "C:" the relative part keeps its leading separator.
const UnderCase kUnderCases[] = {
    {"/Volumes/设计/", "/Volumes/设计/a.png", "a.png"},
    {"/Volumes/设计/", "\\Volumes\\设计\\a.png", "a.png"},
    {"/Volumes/设计/", "/Volumes/设计2/a.png", std::nullopt},
    {"/Volumes/设计/", "/Volumes/设计", ""},
    {"D:\\素材", "D:\\素材\\x.jpg", "x.jpg"},
    {"D:\\素材", "D:/素材/x.jpg", "x.jpg"},
    {"D:\\素材", "D:\\素材\\sub/y.jpg", "sub/y.jpg"},
    {"d:\\素材", "D:\\素材\\x.jpg", std::nullopt},
    {"d:\\素材", "D:/素材/x.jpg", std::nullopt},
    {"/lib/a_b%", "/lib/a_b%/x.png", "x.png"},
    {"/lib/a_b%", "/lib/aXbY/x.png", std::nullopt},
    {"/lib/a_b%", "/lib/aXb%/x.png", std::nullopt},
    {"/lib/a_b%", "/lib/a_b%c/x.png", std::nullopt},
    {"/lib/a_b%", "/lib/a_b%\\x.png", "x.png"},
    {"/lib/100%", "/lib/1000/x.png", std::nullopt},
    {"/lib/with\\slash", "/lib/with/slash/x.png", "x.png"},
    {"C:", "C:\\a\\b.png", "\\a\\b.png"},
    {"C:\\", "C:\\a\\b.png", "\\a\\b.png"},
    {"C:\\", "D:\\a\\b.png", std::nullopt},
    {"\\\\srv\\share", "//srv/share/x.png", "x.png"},
    {"\\\\srv\\share", "\\\\srv\\share\\x.png", "x.png"},
    {"\\\\srv\\share", "\\\\srv\\share2\\x.png", std::nullopt},
    {"/", "/anything.png", std::nullopt},
};

TEST(PathIsUnder, AcceptsEverySpellingOfTheRoot) {
  for (const UnderCase& c : kUnderCases) {
    SCOPED_TRACE(c.root + " | " + c.path);
    EXPECT_EQ(relative_path_under(c.path, c.root), c.relative);
    // path_is_under must agree with whether relative_path_under found anything.
    EXPECT_EQ(path_is_under(c.path, c.root), c.relative.has_value());
  }
}

using ExistingRecords = StoreTest;

TEST_F(ExistingRecords, LikeConditionSelectsWhatThePathTestSays) {
  Connection con = connect_db(db_file());
  std::set<std::string> stored;
  for (const UnderCase& c : kUnderCases) {
    // Several cases share a path, so each distinct path is stored once.
    if (stored.insert(c.path).second) upsert_image(con, c.path, {1, 2}, features_with_seed(1));
  }
  con.commit();
  for (const UnderCase& c : kUnderCases) {
    SCOPED_TRACE(c.root + " | " + c.path);
    auto records = existing_image_records_for_roots(con, {c.root});
    // A stored file is never the root itself; the LIKE patterns only match what lies below.
    EXPECT_EQ(records.count(c.path) == 1, c.relative.has_value() && !c.relative->empty());
    // Nothing outside the root may slip in through a loose LIKE match.
    for (const auto& [path, record] : records) EXPECT_TRUE(path_is_under(path, c.root)) << path;
  }
}

TEST_F(ExistingRecords, RecordsAndTileCountsOfSeveralRoots) {
  Connection con = connect_db(db_file());
  upsert_image(con, "/a/tall.png", {10, 11}, features_with_seed(1, 1000, 5000));
  replace_image_regions(con, "/a/tall.png", tiles_with_seed(3, 1));
  upsert_image(con, "D:\\b\\small.png", {20, 21}, features_with_seed(2, 300, 200));
  upsert_image(con, "/c/elsewhere.png", {30, 31}, features_with_seed(3));
  replace_image_regions(con, "/c/elsewhere.png", tiles_with_seed(2, 1));
  con.commit();

  // "D:/b" finds the row stored as "D:\b\small.png" through its separator variants.
  // "/c/elsewhere.png" lies under neither root.
  auto records = existing_image_records_for_roots(con, {"/a", "D:/b"});
  ASSERT_EQ(records.size(), 2u);
  const ExistingImageRecord& tall = records.at("/a/tall.png");
  EXPECT_EQ(tall.file_size, 10);
  EXPECT_EQ(tall.mtime_ns, 11);
  EXPECT_EQ(tall.width, 1000);
  EXPECT_EQ(tall.height, 5000);
  EXPECT_EQ(records.at("D:\\b\\small.png").width, 300);

  auto counts = existing_region_counts_for_roots(con, {"/a", "D:/b"});
  // Only rows with tiles appear. small.png has none, and elsewhere.png is outside the roots.
  EXPECT_EQ(counts, (std::unordered_map<std::string, std::int64_t>{{"/a/tall.png", 3}}));
  // No roots means an empty result, not every row.
  EXPECT_TRUE(existing_image_records_for_roots(con, {}).empty());
}

}  // namespace
}  // namespace kelo::index_store::testing

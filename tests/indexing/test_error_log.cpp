/*
 * Tests of the indexing error records. They cover a JSON-lines log of every failure, a summary
 * file with the count and at most 500 samples, a list of ignored paths, and a view that merges
 * them. Each test points the data directory at a fresh temporary folder, so the summary and
 * ignore-list paths land there. reset_index_error_log starts a run. record_index_error appends to
 * the log and the caller's samples array, and write_index_error_summary closes the run.
 * read_index_errors prefers the log and falls back to the summary's samples.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/fs_util.h"
#include "fixtures.h"
#include "indexing/error_log.h"

namespace kelo::indexing {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTestDataDir;
using testing::TempDir;
using testing::write_text;

// Splits a file on line feeds. Text left after the last one fails the check below.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::string text = read_file(p), line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  EXPECT_TRUE(line.empty()) << "every line ends with a line feed";
  return out;
}

// Missing files and unreadable non-images are skippable. For OSError and UnidentifiedImageError
// the message decides, and the no-such-file text matches regardless of case.
TEST(SkippableFailures, AreMissingFilesAndNonImagesOnly) {
  struct Case {
    IndexFailure failure;
    bool skippable;
  };
  const Case cases[] = {
      {{"FileNotFoundError", "设计文件还没有预览图：/a.psd"}, true},
      {{"UnidentifiedImageError", "cannot identify image file '/x/INFO2.png'"}, true},
      {{"OSError", "[Errno 2] No Such File or Directory: '/gone.jpg'"}, true},
      {{"OSError", "[WinError 3] 系统找不到指定的路径。"}, true},
      {{"PermissionError", "[Errno 13] Permission denied: '/a.jpg'"}, false},
      {{"UnidentifiedImageError", "无法生成预览图：/a.psd"}, false},
      {{"OSError", "[Errno 5] Input/output error"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_skippable_missing_file(c.failure), c.skippable) << c.failure.message;
  }
  // from() builds a failure out of an exception's type and text.
  EXPECT_TRUE(is_skippable_missing_file(IndexFailure::from(FileNotFoundError("x"))));
}

TEST(IndexErrorLog, LogsEveryErrorButKeepsOnlyFiveHundredSamplesInTheSummary) {
  TempDir t;
  ScopedTestDataDir data(t.path());
  // A stale summary from an earlier run must be deleted by the reset.
  write_text(index_error_summary_path(), "{}");
  fs::path log = reset_index_error_log();
  EXPECT_FALSE(fs::exists(index_error_summary_path()));
  Json samples = Json::array();
  for (int i = 1; i <= 501; ++i)
    record_index_error("/lib/图" + std::to_string(i) + ".psd", {"UnidentifiedImageError", "无法生成预览图"}, log, samples);
  write_index_error_summary(501, log, samples);

  std::vector<std::string> lines = lines_of(log);
  ASSERT_EQ(lines.size(), 501u);
  // rfind at 0 tests for a prefix. Each line is compact JSON with path, type, error and time in
  // that order.
  EXPECT_EQ(lines[0].rfind(R"({"path":"/lib/图1.psd","type":"UnidentifiedImageError","error":"无法生成预览图","time":)", 0), 0u);
  Json summary = parse_json(read_file(index_error_summary_path()));
  EXPECT_EQ(summary["count"], 501);
  EXPECT_EQ(summary["log"], log.string());
  ASSERT_EQ(summary["samples"].size(), 500u);
  // Samples keep the first 500, so the last one is 图500 and 图501 is only in the log.
  EXPECT_EQ(summary["samples"][499]["path"], "/lib/图500.psd");
  // The summary is written pretty-printed with a two-space indent.
  EXPECT_NE(read_file(index_error_summary_path()).find("\n  \"count\": 501"), std::string::npos);

  // The next run starts clean and, without errors, leaves neither file behind.
  reset_index_error_log();
  // A count of zero removes both the log and the summary.
  write_index_error_summary(0, log, Json::array());
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(index_error_summary_path()));
}

TEST(IgnoredErrors, NormalisePathsAndReadOlderFileForms) {
  TempDir t;
  ScopedTestDataDir data(t.path());
  // Surrounding spaces are trimmed, and repeated separators, "." and a trailing separator are
  // collapsed.
  EXPECT_EQ(normalize_error_path("  /lib//a/./b.psd/ "), "/lib/a/b.psd");
  EXPECT_EQ(normalize_error_path("   "), "");
  // A path that normalises to empty is refused.
  EXPECT_THROW(ignore_index_error_path(" "), ValueError);
  EXPECT_THROW(unignore_index_error_path(""), ValueError);

  // A bare list of texts; the later duplicate wins; blanks dropped.
  write_text(ignored_index_errors_path(), R"([" /lib/a.psd ", "", "/lib//b.psd/", {"path": "/lib/a.psd", "ignored_at": "12.5"}])");
  Json items = load_ignored_index_error_items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items["/lib/a.psd"]["ignored_at"], 12.5);
  EXPECT_EQ(items["/lib/b.psd"]["name"], "b.psd");
  // More than 1e9 seconds shows that a current timestamp was filled in for a bare path.
  EXPECT_GT(items["/lib/b.psd"]["ignored_at"].get<double>(), 1e9);

  // "paths" is the fallback when "items" is empty; damaged files read as empty.
  write_text(ignored_index_errors_path(), R"({"items": [], "paths": ["/x.png"]})");
  EXPECT_TRUE(load_ignored_index_error_items().contains("/x.png"));
  write_text(ignored_index_errors_path(), "{not json");
  EXPECT_TRUE(load_ignored_index_error_items().empty());

  // The normalised path is returned and stored.
  EXPECT_EQ(ignore_index_error_path("/lib//c.ai/"), "/lib/c.ai");
  double first = load_ignored_index_error_items()["/lib/c.ai"]["ignored_at"];
  // Ignoring again keeps one entry, with a time no earlier than before.
  EXPECT_EQ(ignore_index_error_path("/lib/c.ai"), "/lib/c.ai");
  EXPECT_GE(load_ignored_index_error_items()["/lib/c.ai"]["ignored_at"].get<double>(), first);
  std::string before = read_file(ignored_index_errors_path());
  // Unignoring an absent path returns it normalised and leaves the file byte for byte as it was.
  EXPECT_EQ(unignore_index_error_path("/lib/never.ai"), "/lib/never.ai");
  EXPECT_EQ(read_file(ignored_index_errors_path()), before);
  EXPECT_EQ(unignore_index_error_path("/lib/c.ai"), "/lib/c.ai");
  EXPECT_TRUE(load_ignored_index_error_items().empty());
}

TEST(ErrorView, ShowsTheLastEntriesHidesIgnoredOnesAndSkipsDamagedLines) {
  TempDir t;
  ScopedTestDataDir data(t.path());
  fs::path log = reset_index_error_log();
  Json samples = Json::array();
  // The log gets 250 + 1 hidden + 1 blank record, then a half-written line with no line feed.
  for (int i = 0; i < 250; ++i) record_index_error("/lib/f" + std::to_string(i) + ".psd", {"OSError", "坏"}, log, samples);
  record_index_error("/lib/hidden.psd", {"OSError", "坏"}, log, samples);
  record_index_error("", {"", ""}, log, samples);
  { std::ofstream(log, std::ios::app) << "{\"path\": \"/lib/half"; }
  ignore_index_error_path("/lib//hidden.psd/");

  Json view = read_index_errors();
  // 251 = 252 records minus the ignored one. The damaged line is skipped.
  EXPECT_EQ(view["count"], 251);
  ASSERT_EQ(view["entries"].size(), 200u);
  EXPECT_TRUE(view["has_more"].get<bool>());
  // The newest 200 of the 251 visible records start at index 51, so f51 comes first.
  EXPECT_EQ(view["entries"][0]["path"], "/lib/f51.psd");
  EXPECT_EQ(view["entries"][0]["name"], "f51.psd");
  EXPECT_EQ(view["entries"][0]["message"], "坏");
  const Json& blank = view["entries"][199];
  // A record with empty fields gets a fallback type and message.
  EXPECT_EQ(blank["path"], "");
  EXPECT_EQ(blank["name"], "");
  EXPECT_EQ(blank["type"], "Error");
  EXPECT_EQ(blank["message"], "处理失败");
  EXPECT_EQ(view["ignored_count"], 1);
  EXPECT_EQ(view["ignored_entries"][0]["path"], "/lib/hidden.psd");
  EXPECT_FALSE(view["ignored_has_more"].get<bool>());
  EXPECT_EQ(view["log"], log.string());

  // Without the log, the summary's samples are shown.
  write_index_error_summary(251, log, samples);
  fs::remove(log);
  Json from_summary = read_index_errors(0);
  EXPECT_EQ(from_summary["count"], 251);
  EXPECT_EQ(from_summary["entries"].size(), 1u);
}

}  // namespace
}  // namespace kelo::indexing

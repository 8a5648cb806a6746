/*
 * Tests the JSON-lines runtime log kept in the data directory: record layout and banned field
 * names, bounds on field values, exception records, rotation into one older generation, concurrent
 * writers, silence when the directory is unusable, and the reader with its user view. The fixture
 * gives each test a fresh data folder through ScopedDataDir, and records() reads the file back as
 * one parsed object per line.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/data_dir.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/runtime_log.h"
#include "core_test_util.h"

namespace kelo {
namespace {

class RuntimeLog : public ::testing::Test {
 protected:
  TempDir tmp;
  // Points the data directory into this test's temporary folder.
  ScopedDataDir data{tmp.path() / "data"};

  std::vector<Json> records() {
    std::vector<Json> out;
    std::ifstream in(runtime_log_path());
    // Json::parse throws on a line that is not complete JSON, so any torn or mixed line fails the
    // test.
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
};

std::string repeated(const std::string& unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

TEST_F(RuntimeLog, RecordHasFixedKeysInOrderThenCallerFieldsWithoutBannedNames) {
  write_runtime_log("WARNING", "login_failed", "登录失败",
                    Json{{"phone", "13800000000"}, {"password", "x"}, {"token", "t"}, {"password_hash", "h"},
                         {"cookie", "c"}, {"method", "password"}});
  // An empty level and event fall back to "info" and "event".
  write_runtime_log("", "");
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  std::vector<std::string> keys;
  for (auto it = recs[0].begin(); it != recs[0].end(); ++it) keys.push_back(it.key());
  // password, token, password_hash and cookie are dropped, while phone and method follow the seven
  // fixed keys in the order given.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "time_text", "level", "event", "message", "pid", "frozen",
                                             "phone", "method"}));
  EXPECT_EQ(recs[0]["level"], "warning");
  EXPECT_EQ(recs[0]["message"], "登录失败");
  EXPECT_TRUE(recs[0]["time"].is_number_float());
  // time_text has 19 characters.
  EXPECT_EQ(recs[0]["time_text"].get<std::string>().size(), 19u);
  EXPECT_EQ(recs[1]["level"], "info");
  EXPECT_EQ(recs[1]["event"], "event");
  EXPECT_EQ(recs[1]["message"], "");
  // Compact, with Chinese written as itself.
  std::string text = read_file(runtime_log_path());
  // No space follows the colon, and the Chinese text is not escaped.
  EXPECT_NE(text.find("\"message\":\"登录失败\""), std::string::npos);
}

TEST_F(RuntimeLog, ValueRuleBoundsSizesAtEveryDepth) {
  Json list = Json::array();
  // 25 items, 50 keys and 600 characters each exceed their bound.
  for (int i = 0; i < 25; ++i) list.push_back(i);
  Json mapping = Json::object();
  for (int i = 0; i < 50; ++i) mapping["k" + std::to_string(i)] = i;
  std::string long_text = repeated("图", 600);
  // 499 characters plus the ellipsis make 500: texts over 500 are cut, and one of exactly 500 is
  // kept whole.
  std::string bounded = repeated("图", 499) + "…";
  Json nested = Json{{"inner", Json::array({long_text})}};

  struct Case { const char* name; Json in; Json expected; };
  Json first20 = Json::array();
  for (int i = 0; i < 20; ++i) first20.push_back(i);
  Json first40 = Json::object();
  for (int i = 0; i < 40; ++i) first40["k" + std::to_string(i)] = i;
  // Lists keep their first 20 items and objects their first 40 keys, and the same rule applies
  // inside nested arrays.
  const Case cases[] = {
      {"list", list, first20},
      {"mapping", mapping, first40},
      {"long text", long_text, bounded},
      {"exactly 500", repeated("a", 500), repeated("a", 500)},
      {"nested", nested, Json{{"inner", Json::array({bounded})}}},
      {"number", 1.5, 1.5},
      {"null", nullptr, nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(log_value(c.in), c.expected) << c.name;

  write_runtime_log("info", "search_completed", long_text, Json{{"filename", long_text}});
  Json rec = records().back();
  EXPECT_EQ(rec["message"], long_text);  // the message itself is never shortened
  // Caller fields do pass through the value rule.
  EXPECT_EQ(rec["filename"], bounded);
}

TEST_F(RuntimeLog, ExceptionRecordCarriesTypeAndTracebackTail) {
  try {
    // Error number 2 with a path; the record names it FileNotFoundError.
    throw_os_error(2, "/missing/file");
  } catch (const std::exception& e) {
    write_exception_log("index_failed", e, Json{{"mode", "full"}, {"traceback_note", repeated("x", 600)}});
  }
  write_exception_log("http_get_error", std::out_of_range(repeated("长", 5000)));
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  std::vector<std::string> keys;
  for (auto it = recs[0].begin(); it != recs[0].end(); ++it) keys.push_back(it.key());
  // After the first four keys come message, pid and frozen, then error_type and traceback, then
  // the caller's fields in order.
  EXPECT_EQ(std::vector<std::string>(keys.begin() + 4, keys.end()),
            (std::vector<std::string>{"message", "pid", "frozen", "error_type", "traceback", "mode", "traceback_note"}));
  EXPECT_EQ(recs[0]["level"], "error");
  EXPECT_EQ(recs[0]["error_type"], "FileNotFoundError");
  EXPECT_NE(recs[0]["message"].get<std::string>().find("/missing/file"), std::string::npos);
  EXPECT_NE(recs[0]["traceback"].get<std::string>().find("FileNotFoundError: "), std::string::npos);
  // std::out_of_range is recorded under the type name ValueError.
  EXPECT_EQ(recs[1]["error_type"], "ValueError");
  // The traceback is bounded by its 4000-character tail only: 3999 characters "长" and "\n".
  EXPECT_EQ(recs[1]["traceback"], repeated("长", 3999) + "\n");
}

TEST_F(RuntimeLog, RotatesOnlyAboveTheBoundReplacingTheOlderGeneration) {
  fs::create_directories(data_dir());
  fs::path log = runtime_log_path();
  fs::path previous = log.string() + ".1";
  write_file_atomic(previous, "old generation\n");
  // The file's size now equals RUNTIME_LOG_MAX_BYTES exactly.
  write_file_atomic(log, std::string(RUNTIME_LOG_MAX_BYTES - 1, 'x') + "\n");  // exactly at the bound

  write_runtime_log("info", "first");
  // Being at the bound is not above it, so the first write appends without rotating.
  EXPECT_EQ(read_file(previous), "old generation\n");
  EXPECT_GT(fs::file_size(log), RUNTIME_LOG_MAX_BYTES);  // the crossing record stays in it

  // The file is now above the bound, so this write moves it to .1, replacing the old generation,
  // and starts a new log holding only this record.
  write_runtime_log("info", "second");
  std::string rotated = read_file(previous);
  EXPECT_EQ(rotated.substr(0, 3), "xxx");
  EXPECT_NE(rotated.find("\"event\":\"first\""), std::string::npos);
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["event"], "second");
}

TEST_F(RuntimeLog, ConcurrentWritersNeverInterleaveLines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) write_runtime_log("info", "search_completed", "线程" + std::to_string(t));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(records().size(), 200u);  // records() throws on a torn or mixed line
}

TEST_F(RuntimeLog, WritingIntoAnUnusableDataDirectoryIsSilent) {
  write_file_atomic(tmp.path() / "blocker", "a file, not a folder");
  // Its parent is a regular file, so the folder cannot be created.
  ScopedDataDir blocked(tmp.path() / "blocker" / "data");
  EXPECT_NO_THROW(write_runtime_log("info", "server_started"));
  // Reading a missing log gives an empty payload, not an error.
  Json payload = read_runtime_logs();
  EXPECT_EQ(payload["count"], 0);
  EXPECT_EQ(payload["entries"], Json::array());
  EXPECT_EQ(payload["has_more"], false);
}

TEST_F(RuntimeLog, ReaderNormalisesLimitsAndSkipsBadLines) {
  fs::create_directories(data_dir());
  std::string text;
  for (int i = 0; i < 250; ++i) text += Json{{"event", "e" + std::to_string(i)}}.dump() + "\n";
  write_file_atomic(runtime_log_path(), text);
  struct Case { int limit; size_t entries; };
  // A limit of 0 gives the default 80, 500 is capped at 200, -5 is raised to 1 and 7 is kept.
  // Entries are always the newest lines, ending with e249, while count covers all 250.
  for (const Case& c : {Case{0, 80}, Case{500, 200}, Case{-5, 1}, Case{7, 7}}) {
    Json payload = read_runtime_logs(c.limit);
    EXPECT_EQ(payload["entries"].size(), c.entries) << c.limit;
    EXPECT_EQ(payload["count"], 250) << c.limit;
    EXPECT_EQ(payload["has_more"], true) << c.limit;
    EXPECT_EQ(payload["entries"].back()["event"], "e249") << c.limit;
  }

  // Ten lines: a hand-edited non-object, and a torn last line still being written.
  text.clear();
  for (int i = 0; i < 8; ++i) text += Json{{"event", "e" + std::to_string(i)}}.dump() + "\n";
  // Eight object lines, one array line and an unterminated last line.
  text += "[1,2]\n{\"event\":\"torn";
  write_file_atomic(runtime_log_path(), text);
  Json payload = read_runtime_logs(80);
  std::vector<std::string> keys;
  for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
  // The payload keys come in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "data_dir", "app_dir", "frozen", "count", "entries", "has_more"}));
  // count covers all ten lines but entries only the eight objects. has_more is still true,
  // although the limit of 80 covers every line.
  EXPECT_EQ(payload["count"], 10);
  EXPECT_EQ(payload["entries"].size(), 8u);
  EXPECT_EQ(payload["entries"][0]["event"], "e0");
  EXPECT_EQ(payload["has_more"], true);
  EXPECT_EQ(payload["path"], runtime_log_path().string());
  EXPECT_EQ(payload["data_dir"], data_dir().string());
}

TEST_F(RuntimeLog, UserViewKeepsOnlyVisibleEventsWithoutPersonalFields) {
  // login_success is not a visible event and is dropped whole.
  write_runtime_log("info", "login_success", "登录成功", Json{{"phone", "13800000000"}, {"client", "10.0.0.2"}});
  write_runtime_log("info", "root_updated", "素材库路径已更新", Json{{"root", "/srv/lib"}, {"client", "10.0.0.2"}});
  write_runtime_log("info", "search_completed", "搜索完成", Json{{"user", "u"}, {"phone", "p"}, {"result_count", 3}});
  Json payload = read_runtime_logs();
  Json view = redact_runtime_logs_for_user(payload);
  ASSERT_EQ(view["entries"].size(), 2u);
  EXPECT_EQ(view["entries"][0]["event"], "root_updated");
  EXPECT_EQ(view["entries"][0]["root"], "/srv/lib");
  EXPECT_FALSE(view["entries"][0].contains("client"));
  // user and phone are removed from the kept record, and count is recomputed from the two kept
  // entries.
  EXPECT_FALSE(view["entries"][1].contains("user"));
  EXPECT_FALSE(view["entries"][1].contains("phone"));
  EXPECT_EQ(view["count"], 2);
  EXPECT_EQ(view["has_more"], false);
  EXPECT_EQ(view["filtered"], true);
  EXPECT_EQ(view["path"], payload["path"]);
  // A payload whose entries is not an array comes back unchanged.
  Json odd = Json{{"entries", "not a list"}};
  EXPECT_EQ(redact_runtime_logs_for_user(odd), odd);
}

}  // namespace
}  // namespace kelo

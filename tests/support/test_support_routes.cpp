// Feedback, the tutorial and the diagnostics report over a real server, with the push
// service played by a small HTTP server on loopback that answers, refuses, fails or hangs.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "app/app_state.h"
#include "core/runtime_log.h"
#include "core/text_util.h"
#include "service/service_fixture.h"
#include "support/diagnostics.h"
#include "support/feedback.h"
#include "support/tutorial.h"

namespace kelo::service_test {

namespace {

// The outside push service: answers every GET as told and remembers the queries.
class FakePushService {
 public:
  // Five behaviours: a success body, a body with code 500, HTTP 502 with a success body, HTML
  // instead of JSON, and a hang.
  enum class Mode { delivered, code_500, http_error, not_json, hang };

  // Handles every GET path. It binds a free loopback port, serves on its own thread, and returns
  // only once the server is running, so url() can be used at once.
  explicit FakePushService(Mode mode) : mode_(mode) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Appends under the mutex because handlers may run on server threads while the test reads
        // queries().
        std::lock_guard lock(mutex_);
        queries_.push_back(req.params);
        paths_.push_back(req.path);
      }
      switch (mode_) {
        case Mode::delivered: res.set_content(R"({"code": 200, "msg": "ok"})", "application/json"); break;
        case Mode::code_500: res.set_content(R"({"code": 500})", "application/json"); break;
        // The body reports success but the status is 502, so the status alone must mark the push
        // as failed.
        case Mode::http_error: res.status = 502; res.set_content(R"({"code": 200})", "application/json"); break;
        case Mode::not_json: res.set_content("<html>ok</html>", "text/html"); break;
        case Mode::hang:
          // Waits up to 300 × 50 ms = 15 s, ending early once the destructor sets released_.
          for (int i = 0; i < 300 && !released_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          res.set_content(R"({"code": 200})", "application/json");
          break;
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // released_ is set first so a hanging handler returns; otherwise stop() and join() would wait
  // for it.
  ~FakePushService() {
    released_ = true;
    server_.stop();
    thread_.join();
  }
  // The token path segment lets a test check that the push address never reaches the runtime log.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/push/SECRET-TOKEN"; }
  // Returns a copy taken under the lock, so callers can read while requests keep arriving.
  std::vector<httplib::Params> queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  Mode mode_;
  std::atomic<bool> released_{false};
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;  // guards queries_ and paths_
  std::vector<httplib::Params> queries_;
  std::vector<std::string> paths_;
};

// An address where nothing listens: a port found free and left unbound.
std::string refusing_url() {
  return "http://127.0.0.1:" + std::to_string(service::_find_available_port("127.0.0.1", 41000)) + "/push";
}

// repeat("字", 3) gives "字字字"; used to build text just under or over a length limit.
std::string repeat(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A stored ticket with the seven fields, in the order checked at submission, and its content
// derived from the id.
Json ticket(const std::string& id, const std::string& phone, long long created_at) {
  return Json{{"id", id},       {"phone", phone},         {"content", "问题描述 " + id}, {"contact", ""},
              {"created_at", created_at}, {"status", "open"}, {"pushed", false}};
}

std::vector<std::string> ids_of(const Json& items) {
  std::vector<std::string> ids;
  for (const Json& item : items) ids.push_back(item["id"]);
  return ids;
}

}  // namespace

class SupportTest : public ServiceTest {
 protected:
  // Copies the current settings with only the push URL changed.
  void use_push_url(const std::string& url) {
    Settings s = settings();
    s.feedback_push_url = url;
    push_settings_.reset();  // the previous scope restores what it found first
    push_settings_ = std::make_unique<ScopedSettings>(s);
  }
  // Reads the feedback file straight from the data directory, bypassing the routes.
  Json stored_feedback() const { return parse_json(read_file(temp_.path() / "data" / "feedback.json")); }
  std::unique_ptr<ScopedSettings> push_settings_;
};

TEST_F(SupportTest, FeedbackContentAndContactAreBounded) {
  start();
  const std::string user = sign_in("13900000001", "user");
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::string short_error = "请把问题描述写清楚一点（至少 5 个字）";
  const std::string long_error = "内容太长了：描述最多 1000 字，联系方式最多 100 字";
  // Length is counted after trimming, so four characters padded with blanks still fall short of
  // five. A numeric content is accepted and stored as text. A body cut off mid-JSON gets the
  // generic error.
  const Case cases[] = {
      {R"({"content": "1234"})", 400, short_error},
      {R"({"content": "   一二三四   "})", 400, short_error},
      {R"({"content": "12345"})", 200, ""},
      {R"({"content": "  一二三四五  ", "contact": " 微信 kelo "})", 200, ""},
      {R"({"content": ")" + repeat("字", 1000) + R"("})", 200, ""},
      {R"({"content": ")" + repeat("字", 1001) + R"("})", 400, long_error},
      {R"({"content": "12345", "contact": ")" + repeat("c", 101) + R"("})", 400, long_error},
      {R"({"content": 123456})", 200, ""},
      {"{}", 400, short_error},
      {R"({"content": )", 400, "参数错误"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    Reply r = post("/api/feedback", user, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Only refusals are checked for their error text.
    if (c.status != 200) {
      EXPECT_EQ(r.json().value("error", ""), c.error);
    }
  }
  // Without a session the submission gets 401 and stores nothing.
  EXPECT_EQ(post("/api/feedback", "", R"({"content": "12345"})").status, 401);
  Json items = stored_feedback();
  // Four accepted: "12345", the trimmed one, the 1000-character one and 123456. That makes
  // items[1] the trimmed ticket and items[3] the numeric one.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1]["content"], "一二三四五");
  EXPECT_EQ(items[1]["contact"], "微信 kelo");
  EXPECT_EQ(items[3]["content"], "123456");
  const Json& first = items[0];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // The stored field order is fixed, as in the ticket() helper above.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "phone", "content", "contact", "created_at", "status", "pushed"}));
  EXPECT_EQ(first["phone"], "13900000001");
  EXPECT_EQ(first["status"], "open");
  // The id is 16 lowercase hexadecimal characters.
  EXPECT_EQ(first["id"].get<std::string>().size(), 16u);
  EXPECT_EQ(first["id"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
  // read_runtime_logs(1) yields the newest entry: the last submission's log line.
  EXPECT_EQ(read_runtime_logs(1)["entries"][0]["event"], "feedback_submitted");
}

TEST_F(SupportTest, PushOutcomeIsRecordedAndNeverFailsTheSubmission) {
  start();
  const std::string user = sign_in("13900000001", "user");
  {
    FakePushService push(FakePushService::Mode::delivered);
    use_push_url(push.url());
    // A content of 21 characters; the push keeps only the first 20 of them.
    Reply r = post("/api/feedback", user, R"({"content": "预览图一直是灰色的，重新索引也没用，怎么办"})");
    ASSERT_EQ(r.status, 200);
    Json item = r.json()["item"];
    EXPECT_EQ(item["pushed"], true);
    ASSERT_EQ(push.queries().size(), 1u);
    httplib::Params q = push.queries()[0];
    EXPECT_EQ(push.paths()[0], "/push/SECRET-TOKEN");
    // key1 is a 5-character prefix plus the 11-digit phone, 16 characters counted by utf8_length.
    EXPECT_EQ(q.find("key1")->second, "凯洛工单·13900000001");
    EXPECT_EQ(utf8_length(q.find("key1")->second), 16u);
    EXPECT_EQ(q.find("key2")->second, "预览图一直是灰色的，重新索引也没用，怎么");
    // key3 is the submission time formatted by feedback_push_key3.
    EXPECT_EQ(q.find("key3")->second, support::feedback_push_key3(item["created_at"].get<long long>()));
    // Only the length is compared with an 11-character sample, since the text depends on the
    // clock.
    EXPECT_EQ(q.find("key3")->second.size(), std::string("12-16 22:40").size());
  }
  // Each failing answer got exactly one request with no retry, and the ticket is still saved with
  // pushed false.
  for (auto mode : {FakePushService::Mode::code_500, FakePushService::Mode::http_error, FakePushService::Mode::not_json}) {
    FakePushService push(mode);
    use_push_url(push.url());
    Reply r = post("/api/feedback", user, R"({"content": "推送失败也要保存"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["item"]["pushed"], false);
    EXPECT_EQ(push.queries().size(), 1u);
  }
  // A port with nothing listening: the connection is refused, and the submission still succeeds.
  use_push_url(refusing_url());
  Reply refused = post("/api/feedback", user, R"({"content": "推送服务连不上"})");
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.json()["item"]["pushed"], false);
  // An empty push URL also leaves pushed false.
  use_push_url("");
  EXPECT_EQ(post("/api/feedback", user, R"({"content": "没有配置推送地址"})").json()["item"]["pushed"], false);
  Json items = stored_feedback();
  // 1 + 3 + 1 + 1 = 6 tickets, all saved whatever happened to their push.
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0]["pushed"], true);
  // The push address carries an access token: it never reaches the runtime log.
  EXPECT_EQ(read_file(runtime_log_path()).find("SECRET-TOKEN"), std::string::npos);
}

TEST(FeedbackPush, KeyOneIsCutToTwentyCharactersAndAHangTimesOut) {
  EXPECT_EQ(support::feedback_push_key1("13900000001"), "凯洛工单·13900000001");
  EXPECT_EQ(support::feedback_push_key1(""), "凯洛工单·");
  // The 5-character prefix plus the first 15 of 18 digits makes 20 characters.
  EXPECT_EQ(support::feedback_push_key1("123456789012345678"), "凯洛工单·123456789012345");
  FakePushService push(FakePushService::Mode::hang);
  auto begin = std::chrono::steady_clock::now();
  // With a 0.5-second timeout the call returns false, and within 5 s, well before the fake's
  // 15-second hang ends.
  EXPECT_FALSE(support::push_feedback_to_wechat(support::make_feedback_ticket("1", "content", "", 0), push.url(), 0.5));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

TEST_F(SupportTest, AHangingPushHoldsUpOnlyItsOwnSubmission) {
  start();
  const std::string user = sign_in("13900000001", "user");
  const std::string admin = sign_in("13900000002", "admin");
  // An existing ticket for the administrator to reply to while the push hangs.
  support::write_feedback_items(Json::array({ticket("aaaa000000000001", "13900000001", 100)}));
  FakePushService push(FakePushService::Mode::hang);
  use_push_url(push.url());
  std::atomic<bool> done{false};
  Reply slow;
  std::thread submit([&] {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);  // the push may take its whole 10 seconds
    auto res = client.Post("/api/feedback", {{"Cookie", "kelo_session=" + user}}, R"({"content": "这条推送会卡住"})",
                           "application/json");
    if (res) {
      slow.status = res->status;
      slow.body = res->body;
    }
    done = true;
  });
  while (push.queries().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // While the push waits, the file is free: a reply goes through at once.
  auto begin = std::chrono::steady_clock::now();
  Reply reply = post("/api/feedback-reply", admin, R"({"id": "aaaa000000000001", "reply": "已处理"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  // The hung submission is still unfinished when the reply has already completed.
  EXPECT_FALSE(done.load());
  submit.join();  // the push gives up after its 10 seconds
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.json()["item"]["pushed"], false);
  Json items = stored_feedback();
  // The seeded ticket plus the slow one. items[0] is the seeded ticket, now done because of the
  // reply.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["status"], "done");
}

TEST_F(SupportTest, UsersListTheirOwnTicketsNewestFirstAndTheAdministratorAll) {
  start();
  const std::string user = sign_in("13900000001", "user");
  const std::string other = sign_in("13900000003", "user");
  const std::string admin = sign_in("13900000002", "admin");
  // t3 and t4 share created_at 200.
  support::write_feedback_items(Json::array({ticket("t1", "13900000001", 100), ticket("t2", "13900000003", 300),
                                             ticket("t3", "13900000001", 200), ticket("t4", "13900000001", 200),
                                             ticket("t5", "13900000001", 50)}));
  // Newest first by created_at, with t3 and t4 kept in file order for their equal times; only the
  // caller's own tickets appear.
  EXPECT_EQ(ids_of(get("/api/feedback", user).json()["items"]), (std::vector<std::string>{"t3", "t4", "t1", "t5"}));
  EXPECT_EQ(ids_of(get("/api/feedback", other).json()["items"]), (std::vector<std::string>{"t2"}));
  EXPECT_EQ(ids_of(get("/api/feedback", admin).json()["items"]),
            (std::vector<std::string>{"t2", "t3", "t4", "t1", "t5"}));
  // Listing without a session gets 401.
  EXPECT_EQ(get("/api/feedback").status, 401);
}

TEST_F(SupportTest, RepliesAreCheckedStoredAndShownToTheAuthor) {
  start();
  const std::string user = sign_in("13900000001", "user");
  const std::string admin = sign_in("13900000002", "admin");
  support::write_feedback_items(Json::array({ticket("t1", "13900000001", 100)}));
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::string empty_error = "回复内容不能为空，最多 500 字";
  // Four bad shapes share one error: a blank reply, an empty or missing id, and a reply over 500
  // characters.
  const Case cases[] = {
      {R"({"id": "t1", "reply": "   "})", 400, empty_error},
      {R"({"id": "", "reply": "好的"})", 400, empty_error},
      {R"({"reply": "好的"})", 400, empty_error},
      {R"({"id": "t1", "reply": ")" + repeat("回", 501) + R"("})", 400, empty_error},
      {R"({"id": "nope", "reply": "好的"})", 404, "工单不存在"},
      {R"({"id": "t1", "reply": 5)", 400, "参数错误"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    Reply r = post("/api/feedback-reply", admin, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json().value("error", ""), c.error);
  }
  // A non-administrator cannot reply, even to their own ticket.
  EXPECT_EQ(post("/api/feedback-reply", user, R"({"id": "t1", "reply": "自己回复"})").status, 403);
  // Exactly 500 characters are accepted, and the padded id is trimmed before lookup.
  Reply first = post("/api/feedback-reply", admin, R"({"id": " t1 ", "reply": ")" + repeat("回", 500) + R"("})");
  ASSERT_EQ(first.status, 200) << first.body;
  // A second reply replaces the first one, trimmed.
  Reply later = post("/api/feedback-reply", admin, R"({"id": "t1", "reply": "  已修复，请更新到最新版本  "})");
  ASSERT_EQ(later.status, 200);
  Json item = later.json()["item"];
  EXPECT_EQ(item["reply"], "已修复，请更新到最新版本");
  EXPECT_EQ(item["status"], "done");
  EXPECT_TRUE(item["replied_at"].is_number_integer());
  std::vector<std::string> keys;
  for (auto it = item.begin(); it != item.end(); ++it) keys.push_back(it.key());
  // replied_at is appended as the item's last field.
  EXPECT_EQ(keys.back(), "replied_at");
  // The author's list shows the replied ticket exactly as the reply route returned it.
  EXPECT_EQ(get("/api/feedback", user).json()["items"][0], item);
  Json log = read_runtime_logs(1)["entries"][0];
  EXPECT_EQ(log["event"], "feedback_replied");
  EXPECT_EQ(log["phone"], "13900000001");
  EXPECT_EQ(log["operator"], "13900000002");
}

TEST_F(SupportTest, TheFileKeepsTheNewestFiveHundred) {
  start();
  const std::string user = sign_in("13900000001", "user");
  Json items = Json::array();
  // Five hundred tickets created at 1000 to 1499, oldest first.
  for (int i = 0; i < 500; ++i) items.push_back(ticket("old" + std::to_string(i), "13900000001", 1000 + i));
  support::write_feedback_items(items);
  ASSERT_EQ(post("/api/feedback", user, R"({"content": "第五百零一条"})").status, 200);
  Json stored = stored_feedback();
  // The 501st ticket is appended at the end and the oldest, old0, is dropped, keeping 500.
  ASSERT_EQ(stored.size(), 500u);
  EXPECT_EQ(stored[0]["id"], "old1");
  EXPECT_EQ(stored[499]["content"], "第五百零一条");
}

TEST_F(SupportTest, AnUnreadableFeedbackFileStartsOver) {
  start();
  const std::string user = sign_in("13900000001", "user");
  // JSON cut off part-way.
  write_file_atomic(temp_.path() / "data" / "feedback.json", "[{\"id\": ");
  EXPECT_EQ(get("/api/feedback", user).json(), Json({{"items", Json::array()}}));
  // A submission over the broken file starts a new list holding just itself.
  ASSERT_EQ(post("/api/feedback", user, R"({"content": "文件坏了以后"})").status, 200);
  EXPECT_EQ(stored_feedback().size(), 1u);
  // Valid JSON that is not a list also reads as an empty list.
  write_file_atomic(temp_.path() / "data" / "feedback.json", R"({"not": "a list"})");
  EXPECT_EQ(get("/api/feedback", user).json()["items"].size(), 0u);
}

TEST_F(SupportTest, ConcurrentSubmissionsAndRepliesLoseNone) {
  start();
  const std::string admin = sign_in("13900000002", "admin");
  constexpr int THREADS = 8, EACH = 4;
  std::vector<std::string> users;
  // Phones 13900000100 to 13900000107.
  for (int t = 0; t < THREADS; ++t) users.push_back(sign_in("1390000010" + std::to_string(t), "user"));
  support::write_feedback_items(Json::array({ticket("r0", "13900000001", 1), ticket("r1", "13900000001", 2)}));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Eight threads each submit four tickets while two threads each reply four times to r0 and r1,
  // all at once.
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i)
        if (post("/api/feedback", users[t], R"({"content": "并发提交的工单 )" + std::to_string(i) + "\"}").status != 200)
          ++failures;
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&, r] {
      for (int i = 0; i < EACH; ++i)
        if (post("/api/feedback-reply", admin, R"({"id": "r)" + std::to_string(r) + R"(", "reply": "回复"})").status != 200)
          ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  Json stored = stored_feedback();
  // 32 new tickets plus the 2 seeded ones makes 34: no write overwrote another.
  ASSERT_EQ(stored.size(), static_cast<size_t>(THREADS * EACH + 2));
  std::set<std::string> ids;
  for (const Json& item : stored) ids.insert(item["id"].get<std::string>());
  // Every id is distinct, so no two submissions were given the same one.
  EXPECT_EQ(ids.size(), stored.size());
  EXPECT_EQ(stored[0]["status"], "done");
  EXPECT_EQ(stored[1]["status"], "done");
}

TEST_F(SupportTest, TutorialStartsBuiltInAndIsSanitisedOnSave) {
  start();
  const std::string user = sign_in("13900000001", "user");
  const std::string admin = sign_in("13900000002", "admin");
  Json builtin = get("/api/tutorial", user).json()["steps"];
  ASSERT_EQ(builtin.size(), 6u);
  std::vector<std::string> icons;
  for (const Json& s : builtin) icons.push_back(s["icon"]);
  EXPECT_EQ(icons, (std::vector<std::string>{"folder", "sync", "image-search", "image", "list", "share"}));
  EXPECT_EQ(builtin[0]["title"], "第一步：添加素材库路径");
  EXPECT_EQ(builtin[5]["title"], "解决不了？加客服微信");
  EXPECT_NE(builtin[2]["body"].get<std::string>().find("「找图」"), std::string::npos);

  // Every refused save gets this one message.
  const std::string refused = "教程内容不合法：每步都要有标题，正文别超过 4000 字";
  Json fifty = Json::array();
  // Fifty steps are accepted and fifty-one refused.
  for (int i = 0; i < 50; ++i) fifty.push_back(Json{{"title", "步骤" + std::to_string(i)}});
  Json fifty_one = fifty;
  fifty_one.push_back(Json{{"title", "多一步"}});
  struct Case {
    Json body;
    int status;
  };
  // In order: a capitalised icon accepted, a blank title, a 101-character title, a 4001-character
  // body, a non-object step, an empty list, steps as text, and no steps key.
  const Case cases[] = {
      {Json{{"steps", Json::array({Json{{"icon", "Folder"}, {"title", "t"}}})}}, 200},
      {Json{{"steps", Json::array({Json{{"icon", "ok"}, {"title", "t"}}, Json{{"title", "  "}}})}}, 400},
      {Json{{"steps", Json::array({Json{{"title", repeat("标", 101)}}})}}, 400},
      {Json{{"steps", Json::array({Json{{"title", "t"}, {"body", repeat("文", 4001)}}})}}, 400},
      {Json{{"steps", Json::array({"not an object"})}}, 400},
      {Json{{"steps", Json::array()}}, 400},
      {Json{{"steps", "text"}}, 400},
      {Json::object(), 400},
      {Json{{"steps", fifty_one}}, 400},
      {Json{{"steps", fifty}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump().substr(0, 80));
    Reply r = post("/api/tutorial", admin, c.body.dump());
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(r.json().value("error", ""), refused);
    }
  }
  // A non-administrator cannot save the tutorial.
  EXPECT_EQ(post("/api/tutorial", user, R"({"steps": [{"title": "t"}]})").status, 403);

  // Padded icon and title holding markup; a 41-character icon with a numeric title and null body;
  // an underscored icon with an extra field.
  const Json submitted = Json::array({Json{{"icon", " image-search "}, {"title", "  <b>标题</b> "}, {"body", "第一行\n<script>x</script>"}},
                                      Json{{"icon", std::string(41, 'a')}, {"title", 42}, {"body", nullptr}},
                                      Json{{"icon", "a_b"}, {"title", "x"}, {"extra", "dropped"}}});
  Reply saved = post("/api/tutorial", admin, Json{{"steps", submitted}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  // Text is trimmed but markup kept as is. Icons not accepted become "pin", 42 becomes "42", a
  // null body becomes "", and the extra field is dropped.
  const Json expected = Json::array({Json{{"icon", "image-search"}, {"title", "<b>标题</b>"}, {"body", "第一行\n<script>x</script>"}},
                                     Json{{"icon", "pin"}, {"title", "42"}, {"body", ""}},
                                     Json{{"icon", "pin"}, {"title", "x"}, {"body", ""}}});
  EXPECT_EQ(saved.json(), Json({{"ok", true}, {"steps", expected}}));
  EXPECT_EQ(get("/api/tutorial", user).json()["steps"], expected);
  Json log = read_runtime_logs(1)["entries"][0];
  EXPECT_EQ(log["event"], "tutorial_updated");
  // The log records how many steps were saved and who saved them.
  EXPECT_EQ(log["steps"], 3);
  EXPECT_EQ(log["operator"], "13900000002");

  // No steps in the file, or no file: the built-in steps again.
  write_file_atomic(support::tutorial_path(), R"({"steps": []})");
  EXPECT_EQ(get("/api/tutorial", user).json()["steps"], builtin);
  fs::remove(support::tutorial_path());
  EXPECT_EQ(get("/api/tutorial", user).json()["steps"], builtin);
  // On reading, non-object entries are skipped and objects are returned as stored, without the
  // icon and body that a save fills in.
  write_file_atomic(support::tutorial_path(), R"({"steps": [1, {"title": "only objects"}]})");
  EXPECT_EQ(get("/api/tutorial", user).json()["steps"], Json::array({Json{{"title", "only objects"}}}));
}

TEST(TutorialDefaults, AnAnswerNeverChangesTheBuiltInSteps) {
  // Each call gives an independent value, so editing one result does not reach the next.
  Json copy = support::DEFAULT_TUTORIAL_STEPS();
  copy[0]["title"] = "changed";
  EXPECT_EQ(support::DEFAULT_TUTORIAL_STEPS()[0]["title"], "第一步：添加素材库路径");
}

// Diagnostics.

TEST_F(SupportTest, DiagnosticsShowEachCallerWhatTheyMaySee) {
  // The manifest address counts the requests it gets: building the report must make none.
  FakePushService manifest(FakePushService::Mode::delivered);
  ::setenv("KELO_UPDATE_MANIFEST_URL", (manifest.url() + "?access_key=MANIFEST-KEY").c_str(), 1);
  // The variable is set before start() so the server sees the manifest address. The access_key in
  // its query is what the user's report must leave out.
  start();
  const std::string user = sign_in("13900000001", "user");
  const std::string admin = sign_in("13900000002", "admin");
  const std::string other = sign_in("13900000003", "user");
  ASSERT_EQ(post("/api/feedback", other, R"({"content": "别人的工单内容"})").status, 200);
  write_runtime_log("info", "auto_index_toggled", "自动索引开关已打开",
                    Json{{"enabled", true}, {"client", "10.0.0.9"}, {"phone", "13900000003"}});

  Reply as_user = get("/api/diagnostics", user);
  Reply as_admin = get("/api/diagnostics", admin);
  ::unsetenv("KELO_UPDATE_MANIFEST_URL");
  // The variable has already been removed, right after both requests, so later tests do not
  // inherit it.
  ASSERT_EQ(as_user.status, 200);
  ASSERT_EQ(as_admin.status, 200);
  EXPECT_EQ(get("/api/diagnostics").status, 401);
  // Building both reports sent no request to the manifest address.
  EXPECT_TRUE(manifest.queries().empty());

  Json report = as_admin.json();
  std::vector<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  // The administrator's report has these keys in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "update", "generated_at", "pid", "frozen", "app_dir", "data_dir",
                                            "runtime_log", "index_errors", "runtime_logs", "db_path", "cache_root",
                                            "roots", "roots_available", "missing_roots", "index_status"}));
  EXPECT_EQ(report["app"]["product"], "Kelo");
  EXPECT_EQ(report["update"]["configured"], true);
  EXPECT_EQ(report["pid"], static_cast<long long>(::getpid()));
  EXPECT_EQ(report["data_dir"], (temp_.path() / "data").string());
  // generated_at is a 19-character text timestamp.
  EXPECT_EQ(report["generated_at"].get<std::string>().size(), 19u);
  // The administrator's log section is not marked filtered.
  EXPECT_FALSE(report["runtime_logs"].contains("filtered"));
  // The administrator sees another user's number and the manifest's access key.
  EXPECT_NE(as_admin.body.find("13900000003"), std::string::npos);
  EXPECT_NE(as_admin.body.find("MANIFEST-KEY"), std::string::npos);

  Json mine = as_user.json();
  // The user's log section is filtered, so neither another account's number nor its client address
  // appears.
  EXPECT_EQ(mine["runtime_logs"]["filtered"], true);
  EXPECT_EQ(as_user.body.find("13900000003"), std::string::npos);  // nobody else's number
  EXPECT_EQ(as_user.body.find("10.0.0.9"), std::string::npos);
  EXPECT_EQ(as_user.body.find("MANIFEST-KEY"), std::string::npos);
  // The user sees the manifest address with its query string removed.
  EXPECT_EQ(mine["update"]["manifest_url"], manifest.url());
  // Index status is the same for both callers.
  EXPECT_EQ(mine["index_status"], report["index_status"]);
}

TEST_F(SupportTest, DiagnosticsReportMissingLibraries) {
  start();
  const std::string user = sign_in("13900000001", "user");
  const std::string gone = (temp_.path() / "disconnected-share").string();
  const std::string here = (temp_.path() / "library").string();
  fs::create_directories(here);
  // Roots are set directly on the installed app state, not through a route.
  auto state = service::installed_app_state();
  state->set_roots({LibraryRoot{gone, true}});
  Json only_gone = get("/api/diagnostics", user).json();
  EXPECT_EQ(only_gone["roots_available"], false);
  // With only a missing root, none is available and the missing one is listed.
  EXPECT_EQ(only_gone["missing_roots"], Json::array({gone}));
  state->set_roots({LibraryRoot{gone, true}, LibraryRoot{here, true}});
  Json both = get("/api/diagnostics", user).json();
  // One reachable root makes roots available, while the missing one is still listed.
  EXPECT_EQ(both["roots_available"], true);
  EXPECT_EQ(both["missing_roots"], Json::array({gone}));
  EXPECT_EQ(both["roots"].size(), 2u);
}

TEST(DiagnosticsWithoutState, HasOnlyTheInstallationKeysAndNoUpdateAddress) {
  TempDir dir;
  ScopedDataDir data(dir.path());
  ::unsetenv("KELO_UPDATE_MANIFEST_URL");
  // Built with no running server or app state, so there are no database keys.
  Json report = support::diagnostics_report();
  EXPECT_FALSE(report.contains("db_path"));
  EXPECT_EQ(report["update"]["configured"], false);
  EXPECT_EQ(report["update"]["manifest_url"], "");
  EXPECT_TRUE(report["runtime_logs"].is_object());
}

TEST(DiagnosticsUrl, SecretsAreLeftOut) {
  // User info, query and fragment are dropped. An "@" inside the path is kept because it is not
  // part of the host. A local path and an empty string pass through unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:p@host/x/release_manifest.json?token=1#f", "https://host/x/release_manifest.json"},
      {"https://host/path@x/m.json", "https://host/path@x/m.json"},
      {"/local/manifest.json", "/local/manifest.json"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(support::url_without_secrets(in), out) << in;
}

}  // namespace kelo::service_test

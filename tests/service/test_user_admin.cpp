// The administrator's account console and the users' own profile and account deletion,
// over a real server.
#include <atomic>

#include "accounts/admin_activity.h"
#include "core/runtime_log.h"
#include "core/text_util.h"
#include "index_store/db.h"
#include "service/library_fixture.h"

namespace kelo::service_test {

namespace {

const char* const ADMIN = "13800000000";
const char* const USER = "13900000001";
const char* const OTHER = "13900000002";

// Fixture that starts a server and signs in one administrator and two users before each test. Its
// helpers read and write the user store directly, so a test can set up or inspect records without
// going through the API it is testing.
class UserAdminTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    start();
    admin_ = sign_in(ADMIN, "admin");
    user_ = sign_in(USER, "user");
    other_ = sign_in(OTHER, "user");
  }
  // Yields a null Json when the key is absent, so a test can check is_null() after a deletion.
  Json record(const std::string& key) {
    Json users = accounts::read_users()["users"];
    return users.contains(key) ? users[key] : Json();
  }
  // An empty cookie falls back to the administrator's session, so most calls run as ADMIN unless a
  // test passes another session.
  Reply update(const Json& body, const std::string& cookie = "") {
    return post("/api/user-update", cookie.empty() ? admin_ : cookie, body.dump());
  }
  // Replaces the whole record under the key inside update_users, leaving every other entry in the
  // store as it was.
  void put_record(const std::string& key, const Json& rec) {
    accounts::update_users([&](Json& store) {
      store["users"][key] = rec;
      return true;
    });
  }
  // Cookie values as returned by sign_in, passed as the session on get and post.
  std::string admin_, user_, other_;
};

}  // namespace

TEST_F(UserAdminTest, ListPutsRecentSignInsFirstAndNeverSignedInLast) {
  // The users object is rebuilt from scratch. ADMIN's record is copied over so the request below
  // still comes from a known administrator. "junk" is a non-object entry that the list has to pass
  // over.
  accounts::update_users([&](Json& store) {
    Json users = Json::object();
    users["13900000010"] = {{"phone", "13900000010"}, {"role", "user"}};  // never
    users["13900000011"] = {{"phone", "13900000011"}, {"last_login_at", 1600000000}};  // last year
    users["13900000012"] = {{"phone", "13900000012"}, {"last_login_at", 1700000000}, {"disabled", true},
                            {"relation", "vip"}, {"cust_name", "王"}, {"note", "n"}, {"login_methods", {"password"}}};
    users["wechat:test"] = {{"provider", "wechat"}, {"created_at", 5}};  // never, no phone
    users["junk"] = "not a record";
    users[ADMIN] = store["users"][ADMIN];
    store["users"] = users;
    return true;
  });
  // The request goes through the real route, so the ordering and field defaults checked below are
  // the server's own.
  Reply r = get("/api/users", admin_);
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer is held in a named value: a loop over a member of the temporary r.json()
  // would walk a destroyed object.
  const Json list = r.json()["users"];
  std::vector<std::string> keys;
  for (const Json& item : list) keys.push_back(item["key"]);
  // Accounts that have signed in come first, newest first (1700000000 before 1600000000). Those
  // with no last_login_at follow: the one with no times at all, then the one created at 5, then
  // the administrator's record.
  EXPECT_EQ(keys, (std::vector<std::string>{"13900000012", "13900000011", "13900000010", "wechat:test", ADMIN}));
  // Five entries from six store keys: the string under "junk" produces no item.
  ASSERT_EQ(list.size(), 5u);
  // The whole first item is compared as text. This fixes the key order and the defaults filled in
  // for absent fields: an empty provider and created_at 0.
  EXPECT_EQ(list[0].dump(),
            R"({"key":"13900000012","phone":"13900000012","provider":"","role":"user","disabled":true,)"
            R"("created_at":0,"last_login_at":1700000000,"login_methods":["password"],"relation":"vip",)"
            R"("cust_name":"王","note":"n"})");
  // An account stored without a phone is listed with an empty phone and its provider taken from
  // the record.
  EXPECT_EQ(list[3]["provider"], "wechat");
  EXPECT_EQ(list[3]["phone"], "");
  // Ordinary users are refused outright with 403 rather than shown an empty list.
  EXPECT_EQ(get("/api/users", user_).status, 403);
}

TEST_F(UserAdminTest, UpdateActionsCheckTheirInputAndChangeOnlyWhatTheyName) {
  struct Case {
    const char* what;
    Json body;
    int status;
    const char* error;
    // Optional check run on USER's record after the request; nullptr for cases that only check the
    // reply.
    std::function<void(const Json& rec)> check;
  };
  // Thirty characters; the "customer name cut" case expects only the first 20 to be stored.
  const std::string name30 = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
  // The cases run in order against the same USER record, so each check sees what earlier
  // successful cases left. For example, "tag cleared" removes the tag that "tag with blanks" set.
  // The blank-padded case shows key, action and tag are all trimmed before use.
  const Case cases[] = {
      {"unknown key", {{"key", "13911111111"}, {"action", "disable"}}, 404, "用户不存在", nullptr},
      {"unknown action", {{"key", USER}, {"action", "promote"}}, 400, "未知操作", nullptr},
      {"unknown tag", {{"key", USER}, {"action", "set_relation"}, {"relation", "boss"}}, 400, "未知标签", nullptr},
      {"tag with blanks", {{"key", " " + std::string(USER) + " "}, {"action", " set_relation "}, {"relation", " vip "}},
       200, nullptr, [](const Json& rec) { EXPECT_EQ(rec["relation"], "vip"); }},
      {"tag cleared", {{"key", USER}, {"action", "set_relation"}, {"relation", ""}}, 200, nullptr,
       [](const Json& rec) { EXPECT_FALSE(rec.contains("relation")); }},
      {"customer name cut, note kept", {{"key", USER}, {"action", "set_profile"}, {"name", "  " + name30}, {"note", " 老客户 "}},
       200, nullptr,
       [&](const Json& rec) {
         // Leading blanks go before the cut, and utf8_prefix counts characters, not bytes, so no
         // multi-byte character is split.
         EXPECT_EQ(rec["cust_name"], utf8_prefix(name30, 20));
         EXPECT_EQ(rec["note"], "老客户");
       }},
      {"empty note removed", {{"key", USER}, {"action", "set_profile"}, {"name", "王"}, {"note", ""}}, 200, nullptr,
       [](const Json& rec) {
         EXPECT_EQ(rec["cust_name"], "王");
         EXPECT_FALSE(rec.contains("note"));
       }},
      {"note of another type", {{"key", USER}, {"action", "set_profile"}, {"name", "王"}, {"note", {1, 2}}}, 400,
       "请求内容格式不正确", nullptr},
      {"unknown role", {{"key", USER}, {"action", "set_role"}, {"role", "root"}}, 400, "未知角色", nullptr},
      {"short password", {{"key", USER}, {"action", "reset_password"}, {"new_password", "12345"}}, 400, "新密码至少 6 位",
       nullptr},
      {"long password is fine here", {{"key", USER}, {"action", "reset_password"}, {"new_password", std::string(40, 'x')}},
       200, nullptr,
       [](const Json& rec) {
         // Forty characters are accepted by this action. The reset also sets login_methods to
         // password alone.
         EXPECT_TRUE(accounts::verify_password(std::string(40, 'x'), rec["password_hash"].get<std::string>()));
         EXPECT_EQ(rec["login_methods"], Json::array({"password"}));
       }},
      {"disable self", {{"key", ADMIN}, {"action", "disable"}}, 400, "不能禁用自己", nullptr},
      {"demote self", {{"key", ADMIN}, {"action", "set_role"}, {"role", "user"}}, 400, "不能取消自己的管理员权限", nullptr},
      {"delete self", {{"key", ADMIN}, {"action", "delete"}}, 400, "不能删除自己", nullptr},
      {"disable", {{"key", USER}, {"action", "disable"}}, 200, nullptr,
       [](const Json& rec) { EXPECT_EQ(rec["disabled"], true); }},
      {"enable", {{"key", USER}, {"action", "enable"}}, 200, nullptr,
       [](const Json& rec) { EXPECT_FALSE(rec.contains("disabled")); }},
      {"key of another type", {{"key", {{"a", 1}}}, {"action", "enable"}}, 400, "请求内容格式不正确", nullptr},
  };
  for (const Case& c : cases) {
    // The store file is read before each request so a refused case can be compared byte for byte
    // afterwards.
    std::string before = read_file(accounts::users_path());
    Reply r = update(c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.error) {
      EXPECT_EQ(r.json()["error"], c.error) << c.what;
      EXPECT_EQ(read_file(accounts::users_path()), before) << c.what << ": a refusal changes nothing";
    } else {
      // Every accepted action answers with the same minimal body, whatever it changed.
      EXPECT_EQ(r.body, R"({"ok":true})") << c.what;
    }
    // The check always reads USER's record, even for cases whose key was ADMIN or an unknown
    // number.
    if (c.check) c.check(record(USER));
  }
  // A body that is not JSON gets 400. A non-administrator gets 403 even when the target is their
  // own account.
  EXPECT_EQ(post("/api/user-update", admin_, "{not json").status, 400);
  EXPECT_EQ(post("/api/user-update", other_, Json{{"key", OTHER}, {"action", "disable"}}.dump()).status, 403);
  // The refused "demote self" case left the administrator's role in place.
  EXPECT_EQ(record(ADMIN)["role"], "admin");
}

TEST_F(UserAdminTest, ChangesOfRightsEndTheAccountsSessions) {
  // Deleting an administrator is refused until the role is withdrawn.
  std::string second_admin = sign_in("13900000003", "admin");
  // Deleting an administrator is refused with a message asking for the role to be withdrawn first.
  // The end of this test follows that order.
  EXPECT_EQ(update({{"key", "13900000003"}, {"action", "delete"}}).json()["error"],
            "不能删除管理员账号，请先取消其管理员权限再删");
  // The refused deletion leaves the second administrator's session working; only "not 401" is
  // checked.
  EXPECT_NE(get("/api/stats", second_admin).status, 401);

  // Resetting one's own password keeps one signed in; another's signs them out.
  ASSERT_EQ(update({{"key", ADMIN}, {"action", "reset_password"}, {"new_password", "new-secret"}}).status, 200);
  // The administrator's own cookie still works after resetting their own password.
  EXPECT_EQ(get("/api/users", admin_).status, 200);
  ASSERT_EQ(update({{"key", OTHER}, {"action", "reset_password"}, {"new_password", "new-secret"}}).status, 200);
  // The other user's cookie is refused with 401 after their password is reset.
  EXPECT_EQ(get("/api/users", other_).status, 401);

  // Promoting an account ends its sessions: it signs in again with the new role.
  ASSERT_EQ(update({{"key", USER}, {"action", "set_role"}, {"role", "admin"}}).status, 200);
  // USER's old cookie is refused right after the promotion, even though it would now carry more
  // rights.
  EXPECT_EQ(get("/api/stats", user_).status, 401);
  EXPECT_EQ(record(USER)["role"], "admin");
  Json promoted = record(USER);
  // A session made from the promoted record reaches the admin-only user list, so the role change
  // is in the stored record.
  std::string again = accounts::create_session(promoted);
  EXPECT_EQ(get("/api/users", again).status, 200);

  // Setting one's own role to admin again ends one's own sessions too.
  std::string admin_second_browser = accounts::create_session(record(ADMIN));
  ASSERT_EQ(update({{"key", ADMIN}, {"action", "set_role"}, {"role", "admin"}}).status, 200);
  EXPECT_EQ(get("/api/users", admin_second_browser).status, 401);
  // update() sends admin_ by default, so a fresh session is made from ADMIN's record for the calls
  // that follow.
  admin_ = accounts::create_session(record(ADMIN));

  // Deleting an account: its cookie stops working, the log names the operator.
  ASSERT_EQ(update({{"key", "13900000003"}, {"action", "set_role"}, {"role", "user"}}).status, 200);
  ASSERT_EQ(update({{"key", "13900000003"}, {"action", "delete"}}).status, 200);
  EXPECT_TRUE(record("13900000003").is_null());
  Json logs = read_runtime_logs(200)["entries"];
  bool logged = false;
  // Every matching entry has its fields checked; the flag only records that at least one was
  // found.
  for (const Json& e : logs)
    if (e["event"] == "user_deleted_by_admin") {
      logged = true;
      EXPECT_EQ(e["phone"], "13900000003");
      EXPECT_EQ(e["operator"], ADMIN);
      // Requests in these tests come over loopback, so the logged client address is 127.0.0.1.
      EXPECT_EQ(e["client"], "127.0.0.1");
      EXPECT_EQ(e["message"], "管理员删除了用户");
    }
  EXPECT_TRUE(logged);
}

TEST_F(UserAdminTest, AdministratorOnTheInitialPasswordIsHeldOff) {
  // This administrator is signed in with the default-password flag set, so every console route
  // must hold it off.
  std::string fresh = sign_in("13800000009", "admin", /*default_password=*/true);
  for (const char* path : {"/api/users", "/api/admin-activity"}) {
    Reply r = get(path, fresh);
    // The answer is 403 with a machine-readable code rather than 401: the session itself is valid.
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.json()["code"], "must_change_password") << path;
  }
  // The write action is held off the same way.
  EXPECT_EQ(update({{"key", USER}, {"action", "disable"}}, fresh).json()["code"], "must_change_password");
  // USER's record stays enabled, so the refused request changed nothing.
  EXPECT_FALSE(record(USER).contains("disabled"));
}

TEST_F(UserAdminTest, ActivityFeedMergesTheStoreAndTheRuntimeLog) {
  // Records are rewritten with fixed timestamps so the order of the feed is known in advance.
  put_record(USER, {{"phone", USER}, {"role", "user"}, {"created_at", 1000}, {"last_login_at", 3000}});
  put_record(OTHER, {{"phone", OTHER}, {"created_at", 2000}});
  put_record("wechat:test", {{"provider", "wechat"}, {"created_at", 1500}});
  // ADMIN carries the latest times (9000). The six events expected below include none of them, so
  // the administrator's own creation and sign-in produce no event here.
  put_record(ADMIN, {{"phone", ADMIN}, {"role", "admin"}, {"created_at", 9000}, {"last_login_at", 9000},
                     {"password_hash", accounts::password_hash("s3cret-pw")}});
  // Log lines written now carry current timestamps, far above 3000, so the two warnings sort
  // first. The info-level search_completed line is not among the six events.
  write_runtime_log("warning", "login_failed", "密码登录失败", Json{{"method", "password"}, {"phone", USER}});
  write_runtime_log("info", "search_completed", "搜索完成", Json::object());
  write_runtime_log("warning", "register_failed", "注册验证码校验失败", Json{{"phone", OTHER}});
  Reply r = get("/api/admin-activity", admin_);
  ASSERT_EQ(r.status, 200) << r.body;
  Json events = r.json()["events"];
  // Six events: two log warnings, USER's last sign-in (3000), OTHER's creation (2000), the wechat
  // account's creation (1500) and USER's creation (1000).
  ASSERT_EQ(events.size(), 6u) << events.dump();
  // The two log records may fall in the same second or in two: either order is right.
  const Json& failed = events[0]["type"] == "login_failed" ? events[0] : events[1];
  const Json& register_failed = events[0]["type"] == "login_failed" ? events[1] : events[0];
  EXPECT_EQ(failed["type"], "login_failed");
  EXPECT_EQ(failed["phone"], USER);
  EXPECT_EQ(failed["text"], "密码登录失败");
  EXPECT_TRUE(failed["ts"].is_number_integer());
  EXPECT_EQ(register_failed["type"], "register_failed");
  EXPECT_EQ(register_failed["text"], "注册验证码校验失败");
  // Events built from the store are compared as text, which fixes the field order ts, type, phone,
  // text.
  EXPECT_EQ(events[2].dump(), R"({"ts":3000,"type":"login","phone":")" + std::string(USER) + R"(","text":"登录（最近一次）"})");
  EXPECT_EQ(events[3].dump(), R"({"ts":2000,"type":"register","phone":")" + std::string(OTHER) + R"(","text":"注册账号"})");
  // An account with no phone is reported under its store key.
  EXPECT_EQ(events[4]["phone"], "wechat:test");
  EXPECT_EQ(events[5]["ts"], 1000);
  // With an argument of 2, build_admin_activity returns two of the six events.
  EXPECT_EQ(accounts::build_admin_activity(2).size(), 2u);
}

TEST_F(UserAdminTest, ProfileChecksTheAvatarBeforeWritingAnything) {
  // A short data URL, the form of avatar the route accepts.
  const std::string small_png = "data:image/png;base64,iVBORw0KGgo=";
  struct Case {
    const char* what;
    std::string body;
    int status;
    const char* error;
    const char* nickname;  // stored afterwards
    std::string avatar;
  };
  // The cases run in order on USER's record. The last two columns are the stored nickname and
  // avatar after each case, so refused cases expect whatever the earlier accepted ones left.
  const Case cases[] = {
      {"nickname trimmed and cut", Json{{"nickname", "  小王小王小王小王小王小王小王小王小王小王小王  "}}.dump(), 200, nullptr,
       "小王小王小王小王小王小王小王小王小王小王", ""},
      {"avatar set", Json{{"avatar", small_png}}.dump(), 200, nullptr, "小王小王小王小王小王小王小王小王小王小王", small_png},
      {"web address refused with nickname", Json{{"nickname", "新名"}, {"avatar", "https://x.example/a.png"}}.dump(), 400,
       "头像格式不支持", "小王小王小王小王小王小王小王小王小王小王", small_png},
      {"too big", Json{{"avatar", "data:image/png;base64," + std::string(200000, 'A')}}.dump(), 400,
       "头像太大,请换一张或裁小一点", "小王小王小王小王小王小王小王小王小王小王", small_png},
      {"not text", R"({"avatar": 5})", 400, "头像格式不支持", "小王小王小王小王小王小王小王小王小王小王", small_png},
      {"malformed", "{\"nickname\": ", 400, "请求内容格式不正确", "小王小王小王小王小王小王小王小王小王小王", small_png},
      {"empty avatar clears, null nickname empties", R"({"nickname": null, "avatar": ""})", 200, nullptr, "", ""},
  };
  for (const Case& c : cases) {
    Reply r = post("/api/profile", user_, c.body);
    // The body is cut to 200 characters because a failing case may echo a large payload.
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.substr(0, 200);
    if (c.error) EXPECT_EQ(r.json()["error"], c.error) << c.what;
    else EXPECT_EQ(r.json(), (Json{{"ok", true}, {"nickname", c.nickname}, {"avatar", c.avatar}})) << c.what;
    // value() maps a missing field to "", so both a removed field and an empty string satisfy the
    // empty expectation.
    EXPECT_EQ(record(USER).value("nickname", ""), c.nickname) << c.what;
    EXPECT_EQ(record(USER).value("avatar", ""), c.avatar) << c.what;
  }
  // The session carries the new picture at once, in memory and in the file.
  ASSERT_EQ(post("/api/profile", user_, Json{{"nickname", "阿王"}, {"avatar", small_png}}.dump()).status, 200);
  // The session's copy of the user has the new nickname and avatar without signing in again.
  std::optional<Json> session_user = accounts::session_user(user_);
  ASSERT_TRUE(session_user);
  EXPECT_EQ((*session_user)["nickname"], "阿王");
  EXPECT_EQ((*session_user)["avatar"], small_png);
  // The sessions file also holds the new nickname, not only the in-memory session.
  EXPECT_NE(read_file(accounts::sessions_path()).find("阿王"), std::string::npos);
  // Without a session cookie the profile route answers 401.
  EXPECT_EQ(post("/api/profile", "", R"({"nickname":"x"})").status, 401);
  // A session whose record has gone.
  accounts::update_users([&](Json& store) {
    store["users"].erase(OTHER);
    return true;
  });
  EXPECT_EQ(post("/api/profile", other_, R"({"nickname":"x"})").json()["error"], "账号不存在");
}

TEST_F(UserAdminTest, DeletingOnesOwnAccountEndsEverySessionOfIt) {
  // A second session for USER made from the store, standing for another browser.
  std::string second_browser = accounts::create_session(record(USER));
  Reply r = post("/api/account-delete", user_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_TRUE(record(USER).is_null());
  EXPECT_EQ(get("/api/stats", user_).status, 401);
  EXPECT_EQ(get("/api/stats", second_browser).status, 401);
  // The second session's key is gone from the sessions file, so the session is removed from disk,
  // not merely refused.
  EXPECT_EQ(read_file(accounts::sessions_path()).find(accounts::session_key(second_browser)), std::string::npos);
  // The feed is newest first, so the self-deletion is the first event.
  Json events = get("/api/admin-activity", admin_).json()["events"];
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["type"], "delete");
  EXPECT_EQ(events[0]["phone"], USER);
  EXPECT_EQ(events[0]["text"], "用户注销删号");

  // Administrators cannot delete their own account through this route and get 400.
  Reply refused = post("/api/account-delete", admin_);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["error"], "管理员账号不能在这里注销");
  // OTHER's record is removed while its session stays, so the route answers 404.
  accounts::update_users([&](Json& store) {
    store["users"].erase(OTHER);
    return true;
  });
  // A valid session whose account record is already gone gets 404 here, not the 200 of a real
  // deletion.
  EXPECT_EQ(post("/api/account-delete", other_).status, 404);
}

// An administrator disables a user in the middle of that user's searches over a real
// index, while another user searches and edits their profile and the administrator tags
// accounts: the disabled user's next request is refused, and no other change, session,
// search or indexed file is lost.
class DisableWhileSearchingTest : public LibraryServiceTest {
 protected:
  // Uploads the image as a multipart form with the session cookie, on a client of its own so any
  // thread can call it. The 60-second read timeout lets a slow search finish. With no response at
  // all it returns the Reply as default-constructed.
  Reply search_as(const std::string& cookie, const std::string& image) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    httplib::MultipartFormDataItems items{{"image", image, "q.png", "application/octet-stream"}};
    httplib::Headers headers{{"Cookie", "kelo_session=" + cookie}};
    auto res = client.Post("/api/search", headers, items);
    Reply r;
    if (!res) return r;
    r.status = res->status;
    r.body = res->body;
    return r;
  }
  // Counts rows in the images table over a new connection; -1 if the query yields no row.
  long long indexed_images() {
    auto con = index_store::connect_db(db_path());
    auto st = con.prepare("SELECT COUNT(*) FROM images");
    return st.step() ? st.int64(0) : -1;
  }
};

TEST_F(DisableWhileSearchingTest, TheUsersNextRequestIsRefusedAndNothingElseIsLost) {
  // Each picture, sent as a query, is expected to come back as its own top result.
  const fs::path a = make_picture("a.png", "64x48", "plasma:", 1);
  const fs::path b = make_picture("b.png", "64x48", "plasma:", 2);
  start_indexed();
  const std::string user = cookie_;  // USER
  const std::string admin = sign_in(ADMIN, "admin");
  const std::string other = sign_in(OTHER, "user");
  ASSERT_EQ(indexed_images(), 2);
  const std::string query_a = read_file(a), query_b = read_file(b);
  // A search counts as found only when it answers 200 and the top result is the given file.
  auto finds = [](const Reply& r, const fs::path& p) {
    if (r.status != 200) return false;
    Json body = r.json();
    return !body["results"].empty() && body["results"][0]["path"] == p.string();
  };

  // disabled_answered is set only after the disabling request has had its 200. stop ends the
  // searcher's loop.
  std::atomic<bool> disabled_answered{false}, stop{false};
  std::atomic<int> found_before{0}, refused_after{0}, allowed_after{0}, errors{0}, other_found{0};
  std::thread searcher([&] {
    while (!stop) {
      // Read before sending, so a request counted as "after" left once the disabling was answered
      // and must be refused. Earlier requests must find a, except for a 401 on one in flight at
      // the switch.
      const bool after = disabled_answered.load();
      Reply r = search_as(user, query_a);
      if (after) {
        if (r.status == 401 && r.json()["error"] == "请先登录") ++refused_after;
        else ++allowed_after;
      } else if (finds(r, a)) {
        ++found_before;
      } else if (r.status != 401) {  // one in flight while the disabling lands may be refused
        ++errors;
      }
    }
  });
  std::thread other_searcher([&] {
    // Odd rounds query b and even rounds a. Each search adds to other_found if it finds its own
    // picture, otherwise to errors.
    for (int i = 0; i < 12; ++i) (finds(search_as(other, i % 2 ? query_b : query_a), i % 2 ? b : a) ? other_found : errors)++;
  });
  // Thirty edits in sequence on one thread, so the last stored nickname must be n29.
  std::thread editor([&] {
    for (int i = 0; i < 30; ++i)
      if (post("/api/profile", other, Json{{"nickname", "n" + std::to_string(i)}}.dump()).status != 200) ++errors;
  });
  // Waits up to 2000 × 5 ms = 10 s for the first successful search, so the disabling lands while
  // searches are running.
  for (int i = 0; i < 2000 && found_before.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < 30; ++i) {
    // Keys 13900001000 to 13900001029. Each is written to the store directly, then tagged through
    // the API, so store writes from several threads interleave.
    std::string key = "1390000" + std::to_string(1000 + i);
    accounts::update_users([&](Json& store) {
      store["users"][key] = {{"phone", key}};
      return true;
    });
    if (post("/api/user-update", admin, Json{{"key", key}, {"action", "set_relation"}, {"relation", "friend"}}.dump())
            .status != 200)
      ++errors;
    // USER is disabled in the sixteenth round, between tag updates.
    if (i == 15) {
      EXPECT_EQ(post("/api/user-update", admin, Json{{"key", USER}, {"action", "disable"}}.dump()).status, 200);
      disabled_answered = true;
    }
  }
  editor.join();
  other_searcher.join();
  // Waits up to 10 s for the searcher's third refusal before stopping it.
  for (int i = 0; i < 2000 && refused_after.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  searcher.join();

  // No profile edit, tag update or other user's search failed while the disabling landed.
  EXPECT_EQ(errors.load(), 0);
  EXPECT_GT(found_before.load(), 0) << "the user searched before the disabling";
  EXPECT_GE(refused_after.load(), 3);
  EXPECT_EQ(allowed_after.load(), 0) << "a request sent after the disabling passed the gate";
  // All twelve of the other user's searches found their own picture.
  EXPECT_EQ(other_found.load(), 12);

  // Nothing else is lost: the index, the other accounts' changes and sessions, the disabled
  // account's own record, and the administrator's console.
  EXPECT_EQ(indexed_images(), 2);
  EXPECT_TRUE(finds(search_as(other, query_b), b));
  Json users = accounts::read_users()["users"];
  EXPECT_EQ(users[USER]["disabled"], true);
  // Disabling keeps the account's password hash; the same password signs it in once it is enabled
  // again.
  EXPECT_TRUE(accounts::verify_password("s3cret-pw", users[USER]["password_hash"].get<std::string>()));
  EXPECT_EQ(users[OTHER]["nickname"], "n29");
  for (int i = 0; i < 30; ++i) EXPECT_EQ(users["1390000" + std::to_string(1000 + i)]["relation"], "friend") << i;
  EXPECT_EQ(get("/api/users", admin).status, 200);
  // The disabled user's session key is gone from the sessions file, while the other user's key
  // remains.
  EXPECT_EQ(read_file(accounts::sessions_path()).find(accounts::session_key(user)), std::string::npos);
  EXPECT_NE(read_file(accounts::sessions_path()).find(accounts::session_key(other)), std::string::npos);
  Reply login = post("/api/login", "", Json{{"method", "password"}, {"phone", USER}, {"password", "s3cret-pw"}}.dump());
  // A correct password does not get a disabled account in; the answer is 403 with the disabled
  // message.
  EXPECT_EQ(login.status, 403);
  EXPECT_EQ(login.json()["error"], "该账号已被禁用，请加客服微信");

  // Enabled again, the account signs in and searches as before.
  ASSERT_EQ(post("/api/user-update", admin, Json{{"key", USER}, {"action", "enable"}}.dump()).status, 200);
  login = post("/api/login", "", Json{{"method", "password"}, {"phone", USER}, {"password", "s3cret-pw"}}.dump());
  ASSERT_EQ(login.status, 200) << login.body;
  // "kelo_session=" is 13 characters long, so this takes the 43 characters after it as the new
  // cookie value.
  std::string again = login.header("Set-Cookie").substr(13, 43);
  EXPECT_TRUE(finds(search_as(again, query_a), a));
}

}  // namespace kelo::service_test

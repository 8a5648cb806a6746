// Sign-in, registration, codes, sign-out and password changes over the real service, with
// the text-message service faked on loopback.
#include <fstream>

#include "accounts/clock.h"
#include "accounts/fake_sms_service.h"
#include "accounts/verification_codes.h"
#include "core/text_util.h"
#include "service/service_fixture.h"

namespace kelo::accounts_test::login_routes {

using service_test::Reply;

// Start time of the fake clock, in seconds. Records store whole seconds, so after advance(5) a
// sign-in shows created_at as 1700000005.
constexpr double T0 = 1700000000.0;
// The bare 11-digit form. Requests that write the number with spaces or dashes are expected back
// under this key in the store and in the log.
const std::string PHONE = "13912345678";
// The administrator number. Its first sign-in with the default password 123456 creates an admin
// record that must change its password.
const std::string ADMIN = "13800000000";

// Runs the real service with the text-message push address pointed at FakeSmsService and the
// accounts clock driven by now_. Code expiry, send intervals and lock-outs are therefore tested by
// advancing time instead of sleeping.
class LoginTest : public service_test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The settings are copied, given the fake push address and installed before start(), so the
    // service reads that address when it starts. Keeping the ScopedSettings in a member keeps it
    // in force for the whole test.
    Settings s = settings();
    s.sms_push_url = sms_.url();
    sms_settings_ = std::make_unique<ScopedSettings>(s);
    now_.store(T0);
    // The lambda captures this, so TearDown must reset the clock before the fixture is destroyed.
    accounts::set_accounts_clock_for_tests([this] { return now_.load(); });
    // Codes left over from an earlier test would otherwise still be valid or still hold the send
    // interval for PHONE.
    accounts::clear_sms_codes_for_tests();
    start();
  }
  void TearDown() override {
    // The service is stopped first, so no request can read the clock or the codes while they are
    // being reset.
    ServiceTest::TearDown();
    accounts::clear_sms_codes_for_tests();
    accounts::set_accounts_clock_for_tests({});
    // Dropping the guard after the service has stopped puts the earlier settings back.
    sms_settings_.reset();
  }

  // Moves only the fake clock; the service sees the new time on its next read.
  void advance(double seconds) { now_.store(now_.load() + seconds); }

  // Every sign-in method posts to the same route, and the body's "method" field picks the branch.
  Reply login(Json body, const std::string& cookie = "") { return post("/api/login", cookie, body.dump()); }
  // Asks for a code for `phone` and returns what the fake service received.
  std::string request_code(const std::string& phone) {
    // A failed check here still lets the function return, so a refused send yields the previous
    // push's code, or "" when none came.
    Reply r = login({{"method", "send_code"}, {"phone", phone}});
    EXPECT_EQ(r.status, 200) << r.body;
    return sms_.last_code();
  }
  // The session token of a sign-in answer's cookie.
  static std::string token_of(const Reply& r) {
    // Returns "" when the cookie is not a session cookie. For "kelo_session=abc; Path=/" the ';'
    // is at index 16 and the prefix is 13 long, giving "abc". A sign-out cookie "kelo_session=;
    // ..." gives "".
    std::string cookie = r.header("Set-Cookie");
    const std::string prefix = "kelo_session=";
    if (cookie.rfind(prefix, 0) != 0) return "";
    return cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
  }
  Json record(const std::string& phone) {
    // A missing number gives a null Json, which tests use to show that no record was created.
    Json users = accounts::read_users()["users"];
    return users.contains(phone) ? users[phone] : Json();
  }
  // The runtime log records of `event`, oldest first.
  std::vector<Json> log_events(const std::string& event) {
    std::vector<Json> out;
    // The log file is read from disk on each call, so the result includes every record written so
    // far. A missing file gives an empty list.
    std::ifstream in(temp_.path() / "data" / "kelo-runtime.log.jsonl");
    for (std::string line; std::getline(in, line);) {
      Json record = parse_json(line);
      if (record.value("event", "") == event) out.push_back(record);
    }
    return out;
  }
  // Always six digits and always different from the real code.
  static std::string wrong_code(const std::string& code) { return code == "111111" ? "222222" : "111111"; }

  FakeSmsService sms_;
  std::unique_ptr<ScopedSettings> sms_settings_;
  // Atomic because the service's request threads read the clock while the test thread moves it.
  std::atomic<double> now_{T0};
};

// Checks both the status and the "error" text of the JSON body, and prints the body when either
// differs.
void expect_refusal(const Reply& r, int status, const std::string& error) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.json().value("error", ""), error) << r.body;
}

// The number must have 11 digits once spaces and dashes are removed, and a "+86" prefix is
// refused. A code send sets no cookie even when remember is true.
TEST_F(LoginTest, SendCodeChecksTheNumberAndTheInterval) {
  expect_refusal(login({{"method", "send_code"}, {"phone", "2391234567"}}), 400, "请输入 11 位手机号");
  expect_refusal(login({{"method", "send_code"}, {"phone", "+86 139 1234 5678"}}), 400, "请输入 11 位手机号");
  Reply ok = login({{"method", "send_code"}, {"phone", "139 1234-5678"}, {"remember", true}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json(), Json({{"ok", true}}));
  EXPECT_TRUE(ok.header("Set-Cookie").empty());
  ASSERT_EQ(sms_.pushes().size(), 1u);
  EXPECT_EQ(parse_json(sms_.pushes()[0].body)["targets"], PHONE);
  advance(20.5);
  // 20.5 seconds after the send, the refusal reports 39 seconds left. Other tests wait 60 seconds
  // before asking again, and the half second is dropped.
  expect_refusal(login({{"method", "send_code"}, {"phone", PHONE}}), 400, "发送太频繁，请 39 秒后再试");

  // Only the first push is logged as sent. The interval refusal is logged as a failed send,
  // carrying the same error text the client got.
  auto sent = log_events("sms_sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["level"], "info");
  EXPECT_EQ(sent[0]["message"], "短信验证码已发送");
  EXPECT_EQ(sent[0]["phone"], PHONE);
  EXPECT_EQ(sent[0]["client"], "127.0.0.1");
  auto failed = log_events("sms_send_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "warning");
  EXPECT_EQ(failed[0]["message"], "短信验证码发送失败");
  EXPECT_EQ(failed[0]["error"], "发送太频繁，请 39 秒后再试");
  // The push address carries the service's access token: it never reaches the log.
  EXPECT_EQ(read_file(temp_.path() / "data" / "kelo-runtime.log.jsonl").find("secret-token"), std::string::npos);
}

// A refused or failed push leaves no send interval behind, so the third request goes through at
// once. The code check also ignores spaces around the code.
TEST_F(LoginTest, AFailedPushLetsTheNumberAskAgainAtOnce) {
  sms_.set_mode(FakeSmsService::Mode::refused);
  // The service's own "msg" is passed on after a fixed prefix.
  expect_refusal(login({{"method", "send_code"}, {"phone", PHONE}}), 400, "短信发送失败：余额不足");
  sms_.set_mode(FakeSmsService::Mode::http_error);
  // An HTTP 500 counts as a connection failure even though its body says code 200.
  expect_refusal(login({{"method", "send_code"}, {"phone", PHONE}}), 400, "短信服务连接失败，请稍后再试");
  sms_.set_mode(FakeSmsService::Mode::sent);
  const std::string code = request_code(PHONE);
  Reply r = login({{"method", "phone_code"}, {"phone", PHONE}, {"code", " " + code + " "}});
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(LoginTest, AFirstCodeSignInCreatesAnAccountWithoutPassword) {
  const std::string code = request_code(PHONE);
  advance(5);
  Reply r = login({{"method", "phone_code"}, {"phone", PHONE}, {"code", code}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), Json({{"ok", true}, {"user", {{"phone", PHONE}, {"role", "user"}, {"provider", ""}}}}));
  Json rec = record(PHONE);
  EXPECT_EQ(rec["role"], "user");
  EXPECT_EQ(rec["login_methods"], Json::array({"phone_code"}));
  // Both timestamps come from the fake clock at the sign-in, T0 + 5, in whole seconds.
  EXPECT_EQ(rec["created_at"], static_cast<long long>(T0) + 5);
  EXPECT_EQ(rec["last_login_at"], static_cast<long long>(T0) + 5);
  EXPECT_FALSE(rec.contains("password_hash"));
  // The session works, and the code is used up.
  Reply status = get("/api/auth-status", token_of(r));
  EXPECT_EQ(status.json()["authenticated"], true);
  // A spent code is refused as if none had been asked for, with status 401.
  expect_refusal(login({{"method", "phone_code"}, {"phone", PHONE}, {"code", code}}), 401, "请先获取验证码");

  // A code-only account has no password_hash, and a password sign-in says so instead of calling
  // the password wrong.
  expect_refusal(login({{"method", "password"}, {"phone", PHONE}, {"password", "whatever1"}}), 401,
                 "该账号还没设过密码，请用验证码登录，或点「忘记密码」设置密码");
  // Registering with a code gives the account its password.
  advance(60);
  // 60 seconds after the last send, a new code is allowed.
  const std::string code2 = request_code(PHONE);
  // Registering an existing code-only account sets its password and lists "password" before
  // "phone_code", while created_at keeps its first value.
  Reply reg = login({{"method", "register"}, {"phone", PHONE}, {"code", code2}, {"password", "pa55word"}});
  ASSERT_EQ(reg.status, 200) << reg.body;
  EXPECT_EQ(record(PHONE)["login_methods"], Json::array({"password", "phone_code"}));
  EXPECT_EQ(record(PHONE)["created_at"], static_cast<long long>(T0) + 5);
  EXPECT_EQ(login({{"method", "password"}, {"phone", PHONE}, {"password", "pa55word"}}).status, 200);
  ASSERT_EQ(log_events("register_success").size(), 1u);
  auto successes = log_events("login_success");
  // Three sign-ins succeeded: by code, by registration and by password. So registration also logs
  // login_success.
  ASSERT_EQ(successes.size(), 3u);
  EXPECT_EQ(successes[0]["message"], "登录成功");
  EXPECT_EQ(successes[0]["method"], "phone_code");
  EXPECT_EQ(successes[0]["role"], "user");
  EXPECT_EQ(successes[0]["provider"], "");
  EXPECT_EQ(successes[0]["client"], "127.0.0.1");
}

TEST_F(LoginTest, WrongCodesAreCountedPerCodeAndPerAddress) {
  // By reset (no throttle): five wrong checks, then the sixth fails even when right.
  sign_in(PHONE, "user");
  std::string code = request_code(PHONE);
  Json reset = {{"phone", PHONE}, {"new_password", "new-pass-1"}};
  // Each wrong check counts against this code only. After five, the sixth check is refused even
  // with the right code, and after that the code is gone.
  for (int i = 0; i < 5; ++i) {
    reset["code"] = wrong_code(code);
    expect_refusal(post("/api/reset-password", "", reset.dump()), 401, "验证码不正确");
  }
  reset["code"] = code;
  expect_refusal(post("/api/reset-password", "", reset.dump()), 401, "尝试次数过多，请重新获取验证码");
  expect_refusal(post("/api/reset-password", "", reset.dump()), 401, "请先获取验证码");

  // By sign-in: each wrong code is also a throttle failure, so the fifth locks the address.
  advance(60);
  // 60 seconds on, the send interval has passed.
  code = request_code(PHONE);
  // Here each wrong code also counts against the address-and-number throttle. After five, the
  // right code gets 429 before it is ever checked.
  for (int i = 0; i < 5; ++i)
    expect_refusal(login({{"method", "phone_code"}, {"phone", PHONE}, {"code", wrong_code(code)}}), 401, "验证码不正确");
  expect_refusal(login({{"method", "phone_code"}, {"phone", PHONE}, {"code", code}}), 429, "失败次数过多，请 10 分钟后再试");
  // Five records, one for each wrong code; the 429 refusal adds none.
  auto failed = log_events("login_failed");
  ASSERT_EQ(failed.size(), 5u);
  EXPECT_EQ(failed[0]["message"], "验证码登录失败");
  EXPECT_EQ(failed[0]["method"], "phone_code");
  EXPECT_EQ(failed[0]["phone"], PHONE);

  // An expired code.
  accounts::clear_login_failures_for_tests();
  advance(60);
  code = request_code(PHONE);
  // Half a second past 300 seconds, the code is refused as expired.
  advance(300.5);
  expect_refusal(login({{"method", "phone_code"}, {"phone", PHONE}, {"code", code}}), 401, "验证码已过期，请重新获取");
}

TEST_F(LoginTest, PasswordSignInRefusals) {
  sign_in(PHONE, "user");  // password "s3cret-pw"
  expect_refusal(login({{"method", "password"}, {"phone", "1391234567"}, {"password", "s3cret-pw"}}), 400,
                 "请输入 11 位手机号");
  expect_refusal(login({{"method", "password"}, {"phone", PHONE}, {"password", "12345"}}), 400, "密码至少 6 位");
  expect_refusal(login({{"method", "password"}, {"phone", PHONE}, {"password", 1234567}}), 400, "密码至少 6 位");
  // Unknown numbers are not throttle failures: the sixth try still gets the same answer.
  for (int i = 0; i < 6; ++i)
    expect_refusal(login({{"method", "password"}, {"phone", "13911110000"}, {"password", "s3cret-pw"}}), 401,
                   "该手机号还未注册，请点「注册账号」");
  // Five wrong passwords for a registered number lock its key for ten minutes, and the sixth try
  // gets 429 even with the right password.
  for (int i = 0; i < 5; ++i)
    expect_refusal(login({{"method", "password"}, {"phone", PHONE}, {"password", "wrong-pw"}}), 401, "手机号或密码不正确");
  expect_refusal(login({{"method", "password"}, {"phone", PHONE}, {"password", "s3cret-pw"}}), 429,
                 "失败次数过多，请 10 分钟后再试");
  auto failed = log_events("login_failed");
  ASSERT_EQ(failed.size(), 5u);
  EXPECT_EQ(failed[0]["message"], "密码登录失败");
  EXPECT_EQ(failed[0]["level"], "warning");
  // After the lock a right password signs in and clears the count.
  advance(601);
  EXPECT_EQ(login({{"method", "password"}, {"phone", PHONE}, {"password", "s3cret-pw"}}).status, 200);
  // The throttle key is the client address and the number joined by '|'. A success resets its
  // count to zero.
  EXPECT_EQ(accounts::login_block_remaining("127.0.0.1|" + PHONE), 0);
  // Four more failures stay under five, so the right password still succeeds, which shows the
  // count restarted.
  for (int i = 0; i < 4; ++i) login({{"method", "password"}, {"phone", PHONE}, {"password", "wrong-pw"}});
  EXPECT_EQ(login({{"method", "password"}, {"phone", PHONE}, {"password", "s3cret-pw"}}).status, 200);
}

TEST_F(LoginTest, TheAdministratorsFirstSignInCreatesTheAccountAndDemandsANewPassword) {
  // The dashed number resolves to ADMIN, and the default password creates the admin record on
  // first use.
  Reply r = login({{"method", "password"}, {"phone", "138-0000-0000"}, {"password", "123456"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), Json({{"ok", true},
                            {"user", {{"phone", ADMIN}, {"role", "admin"}, {"provider", ""}}},
                            {"must_change_password", true}}));
  Json rec = record(ADMIN);
  EXPECT_EQ(rec["role"], "admin");
  EXPECT_EQ(rec["login_methods"], Json::array({"password"}));
  const std::string admin = token_of(r);
  Json status = get("/api/auth-status", admin).json();
  EXPECT_EQ(status["must_change_password"], true);
  // Until the password is changed, admin routes answer 403 with a machine-readable "code" instead
  // of an error text.
  Reply gated = get("/api/users", admin);
  EXPECT_EQ(gated.status, 403);
  EXPECT_EQ(gated.json()["code"], "must_change_password");

  // A change to the default password is refused even though the old password given is correct.
  Json change = {{"old_password", "123456"}, {"new_password", "123456"}};
  expect_refusal(post("/api/change-password", admin, change.dump()), 400, "新密码不能是默认密码");
  change["new_password"] = "studio-2024";
  Reply changed = post("/api/change-password", admin, change.dump());
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.json(), Json({{"ok", true}}));
  EXPECT_EQ(get("/api/auth-status", admin).json()["must_change_password"], false);
  EXPECT_NE(get("/api/users", admin).json().value("code", ""), "must_change_password");
  // The initial password no longer opens the account, by either method.
  expect_refusal(login({{"method", "password"}, {"phone", ADMIN}, {"password", "123456"}}), 401, "手机号或密码不正确");
  expect_refusal(login({{"method", "admin"}, {"phone", ADMIN}, {"password", "123456"}}), 401, "管理员密码不正确");
  Reply again = login({{"method", "admin"}, {"phone", ADMIN}, {"password", "studio-2024"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.json()["must_change_password"], false);
}

TEST_F(LoginTest, AdminMethodRefusalsDoNotTellAccountsApart) {
  // An ordinary number and a missing number get the same text, and only the admin number with a
  // wrong password gets the password text. None of these three attempts creates a record.
  expect_refusal(login({{"method", "admin"}, {"phone", PHONE}, {"password", "123456"}}), 401, "管理员手机号不正确");
  expect_refusal(login({{"method", "admin"}, {"password", "123456"}}), 401, "管理员手机号不正确");
  expect_refusal(login({{"method", "admin"}, {"phone", ADMIN}, {"password", "654321"}}), 401, "管理员密码不正确");
  EXPECT_TRUE(record(ADMIN).is_null());
  Reply first = login({{"method", "admin"}, {"phone", ADMIN}, {"password", "123456"}});
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.json()["must_change_password"], true);
  // The admin method's first success lists "admin" before "password".
  EXPECT_EQ(record(ADMIN)["login_methods"], Json::array({"admin", "password"}));
  // The administrator number given to an ordinary account meanwhile: refused like a wrong
  // password, and counted.
  accounts::update_users([](Json& store) {
    store["users"][ADMIN]["role"] = "user";
    return true;
  });
  // The client sees the wrong-password text, but the log records the distinct non-admin reason.
  expect_refusal(login({{"method", "admin"}, {"phone", ADMIN}, {"password", "123456"}}), 401, "管理员密码不正确");
  std::vector<std::string> messages;
  for (const Json& e : log_events("login_failed")) {
    EXPECT_EQ(e["method"], "admin");
    EXPECT_EQ(e["client"], "127.0.0.1");
    messages.push_back(e["message"]);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"管理员手机号不正确", "管理员手机号不正确", "管理员密码不正确",
                                                "非管理员账号尝试管理员登录被拒"}));
  // Throttle keys: the number, or "admin" when none was given.
  for (int i = 0; i < 4; ++i) login({{"method", "admin"}, {"password", "x"}});
  // The phone-less refusal earlier already counted once under the key "admin". Four more make
  // five, so this sixth attempt is locked.
  expect_refusal(login({{"method", "admin"}, {"password", "x"}}), 429, "失败次数过多，请 10 分钟后再试");
  for (int i = 0; i < 4; ++i) login({{"method", "admin"}, {"phone", ADMIN}, {"password", "x"}});
  // The success at first sign-in cleared this number's count. The non-admin refusal counted once,
  // so four more make five and this attempt is locked.
  expect_refusal(login({{"method", "admin"}, {"phone", ADMIN}, {"password", "x"}}), 429, "失败次数过多，请 10 分钟后再试");
}

TEST_F(LoginTest, RegistrationRules) {
  expect_refusal(login({{"method", "register"}, {"phone", "12"}, {"password", "pa55word"}}), 400, "请输入 11 位手机号");
  // The 6-30 length rule is checked before the code, so the code "1" is never looked at; an empty
  // password fails the same rule.
  for (const std::string pw : {"12345", "1234567890123456789012345678901", ""})
    expect_refusal(login({{"method", "register"}, {"phone", PHONE}, {"password", pw}, {"code", "1"}}), 400,
                   "密码需要 6-30 位");
  // Characters, not bytes: six Chinese characters are a valid password, 31 are not.
  std::string six, thirty_one;
  // Each 密 is three UTF-8 bytes. Six of them make 18 bytes and pass, and 31 make 93 bytes and
  // fail, so length is counted in characters.
  for (int i = 0; i < 6; ++i) six += "密";
  for (int i = 0; i < 31; ++i) thirty_one += "密";
  expect_refusal(login({{"method", "register"}, {"phone", PHONE}, {"password", thirty_one}}), 400, "密码需要 6-30 位");

  std::string code = request_code(PHONE);
  expect_refusal(login({{"method", "register"}, {"phone", PHONE}, {"password", six}, {"code", wrong_code(code)}}), 401,
                 "验证码不正确");
  auto failed = log_events("register_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["message"], "注册验证码校验失败");
  EXPECT_EQ(failed[0]["error"], "验证码不正确");
  // Registration signs the new account in and returns a session cookie.
  Reply ok = login({{"method", "register"}, {"phone", PHONE}, {"password", six}, {"code", code}, {"remember", true}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_FALSE(token_of(ok).empty());
  EXPECT_EQ(record(PHONE)["login_methods"], Json::array({"password"}));
  auto registered = log_events("register_success");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]["message"], "新账号注册成功");
  EXPECT_EQ(login({{"method", "password"}, {"phone", PHONE}, {"password", six}}).status, 200);
  // The number now has a password, so registering again is a 409 conflict, unlike the code-only
  // account that registered earlier.
  expect_refusal(login({{"method", "register"}, {"phone", PHONE}, {"password", "another1"}, {"code", code}}), 409,
                 "该手机号已注册，请直接登录或用「忘记密码」找回");
}

TEST_F(LoginTest, TheCookieOutlivesTheBrowserOnlyWhenAskedAndSignOutClearsIt) {
  sign_in(PHONE, "user");
  Reply plain = login({{"method", "password"}, {"phone", PHONE}, {"password", "s3cret-pw"}});
  const std::string token = token_of(plain);
  // Each session token is 43 characters long.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(plain.header("Set-Cookie"), "kelo_session=" + token + "; Path=/; HttpOnly; SameSite=Lax");
  Reply kept = login({{"method", "password"}, {"phone", PHONE}, {"password", "s3cret-pw"}, {"remember", true}});
  // remember adds a Max-Age of 2592000 seconds (30 days). Without it, the cookie lasts only as
  // long as the browser.
  EXPECT_EQ(kept.header("Set-Cookie"),
            "kelo_session=" + token_of(kept) + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");

  // Sign-out ends only the session in its cookie and sends a clearing cookie with Max-Age=0.
  Reply out = post("/api/logout", token, "");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.json(), Json({{"ok", true}}));
  EXPECT_EQ(out.header("Set-Cookie"), "kelo_session=; Path=/; Max-Age=0; SameSite=Lax");
  EXPECT_EQ(get("/api/auth-status", token).json(), Json({{"authenticated", false}}));
  EXPECT_EQ(get("/api/auth-status", token_of(kept)).json()["authenticated"], true);  // other browsers stay
  // Signing out with no cookie still succeeds and still sends the clearing cookie.
  Reply anonymous = post("/api/logout");
  EXPECT_EQ(anonymous.status, 200);
  EXPECT_EQ(anonymous.header("Set-Cookie"), "kelo_session=; Path=/; Max-Age=0; SameSite=Lax");
}

TEST_F(LoginTest, ADisabledAccountIsRefusedWithoutTouchingTheStoreOrTheThrottle) {
  sign_in(PHONE, "user");
  accounts::update_users([](Json& store) {
    store["users"][PHONE]["disabled"] = true;
    return true;
  });
  // This wrong password counts toward the throttle. The two disabled refusals below must not
  // count, which the check at the end relies on.
  login({{"method", "password"}, {"phone", PHONE}, {"password", "wrong-pw"}});
  // The session count and the raw user file are captured so the test can show that the refusals
  // change neither.
  const size_t sessions = accounts::session_count_for_tests();
  const std::string before = read_file(temp_.path() / "data" / "users.json");
  expect_refusal(login({{"method", "password"}, {"phone", PHONE}, {"password", "s3cret-pw"}}), 403,
                 "该账号已被禁用，请加客服微信");
  // A code can still be sent to a disabled number; the refusal comes at sign-in.
  const std::string code = request_code(PHONE);
  expect_refusal(login({{"method", "phone_code"}, {"phone", PHONE}, {"code", code}}), 403, "该账号已被禁用，请加客服微信");
  EXPECT_EQ(read_file(temp_.path() / "data" / "users.json"), before);
  EXPECT_EQ(accounts::session_count_for_tests(), sessions);
  // One earlier failure plus these four makes five, enough to lock the key.
  for (int i = 0; i < 4; ++i) login({{"method", "password"}, {"phone", PHONE}, {"password", "wrong-pw"}});
  EXPECT_GT(accounts::login_block_remaining("127.0.0.1|" + PHONE), 0);  // the first failure still counted
}

// Deleting an account frees its number: the old cookie stops working, and the number
// registers afresh, as a new account without the old one's history.
TEST_F(LoginTest, ADeletedAccountsNumberRegistersAgain) {
  const std::string admin = sign_in(ADMIN, "admin");
  const std::string code = request_code(PHONE);
  Reply reg = login({{"method", "register"}, {"phone", PHONE}, {"code", code}, {"password", "first-pw1"}});
  ASSERT_EQ(reg.status, 200) << reg.body;
  const std::string old_cookie = token_of(reg);
  // The relation is set so that its absence after registering again proves the old record is not
  // restored.
  ASSERT_EQ(post("/api/user-update", admin, Json{{"key", PHONE}, {"action", "set_relation"}, {"relation", "vip"}}.dump()).status,
            200);
  ASSERT_EQ(post("/api/user-update", admin, Json{{"key", PHONE}, {"action", "delete"}}.dump()).status, 200);
  // The deleted account's cookie is refused on an ordinary signed-in route.
  expect_refusal(get("/api/stats", old_cookie), 401, "请先登录");
  expect_refusal(login({{"method", "password"}, {"phone", PHONE}, {"password", "first-pw1"}}), 401,
                 "该手机号还未注册，请点「注册账号」");

  // 120 seconds passes the send interval and gives the new account a created_at that differs from
  // the old one.
  advance(120);
  const std::string code2 = request_code(PHONE);
  Reply again = login({{"method", "register"}, {"phone", PHONE}, {"code", code2}, {"password", "second-pw2"}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(get("/api/stats", token_of(again)).status, 200);
  expect_refusal(get("/api/stats", old_cookie), 401, "请先登录");
  Json rec = record(PHONE);
  EXPECT_FALSE(rec.contains("relation")) << "nothing of the deleted account comes back";
  EXPECT_EQ(rec["created_at"], static_cast<long long>(T0) + 120);
  // The stored hash is checked directly against the new password.
  EXPECT_TRUE(accounts::verify_password("second-pw2", rec["password_hash"].get<std::string>()));
}

TEST_F(LoginTest, AResetByCodeEndsTheSessionsAndAChangeKeepsThem) {
  const std::string elsewhere = sign_in(PHONE, "user");
  // The checks run in order: number format, password length, registered number, then the code.
  // Each step fixes one field to reach the next.
  Json reset = {{"phone", "1391234567"}, {"code", "000000"}, {"new_password", "fresh-pass"}};
  expect_refusal(post("/api/reset-password", "", reset.dump()), 400, "请输入 11 位手机号");
  reset["phone"] = PHONE;
  reset["new_password"] = "short";
  expect_refusal(post("/api/reset-password", "", reset.dump()), 400, "新密码需要 6-30 位");
  reset["phone"] = "13911110000";
  reset["new_password"] = "fresh-pass";
  expect_refusal(post("/api/reset-password", "", reset.dump()), 404, "该手机号还未注册，请先在登录页注册账号");
  reset["phone"] = PHONE;
  // No code has been sent for this number yet.
  expect_refusal(post("/api/reset-password", "", reset.dump()), 401, "请先获取验证码");
  reset["code"] = request_code(PHONE);
  Reply ok = post("/api/reset-password", "", reset.dump());
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json(), Json({{"ok", true}}));
  // A reset by code ends the session that was opened elsewhere.
  EXPECT_EQ(get("/api/auth-status", elsewhere).json()["authenticated"], false);
  auto logged = log_events("password_reset");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["message"], "用户通过短信验证码重置了密码");
  Reply signed_in = login({{"method", "password"}, {"phone", PHONE}, {"password", "fresh-pass"}});
  ASSERT_EQ(signed_in.status, 200);

  const std::string mine = token_of(signed_in);
  // A second session, used to show that a password change keeps other sessions.
  const std::string other = token_of(login({{"method", "password"}, {"phone", PHONE}, {"password", "fresh-pass"}}));
  Json change = {{"old_password", "wrong-pass"}, {"new_password", "newer-pass"}};
  expect_refusal(post("/api/change-password", mine, change.dump()), 401, "当前密码不正确");
  // The old password is still wrong, yet the length refusal comes back, so length is checked
  // before the old password.
  change["new_password"] = "x";
  expect_refusal(post("/api/change-password", mine, change.dump()), 400, "新密码需要 6-30 位");
  change = {{"old_password", "fresh-pass"}, {"new_password", "newer-pass"}};
  EXPECT_EQ(post("/api/change-password", mine, change.dump()).status, 200);
  EXPECT_EQ(get("/api/auth-status", other).json()["authenticated"], true);
  EXPECT_EQ(log_events("password_changed").size(), 1u);
  EXPECT_EQ(login({{"method", "password"}, {"phone", PHONE}, {"password", "newer-pass"}}).status, 200);
  // Signed out, the change is refused by the gate.
  expect_refusal(post("/api/change-password", "", change.dump()), 401, "请先登录");
}

TEST_F(LoginTest, ACodeOnlyAccountSetsItsFirstPasswordWithoutAnOldOne) {
  const std::string code = request_code(PHONE);
  const std::string token = token_of(login({{"method", "phone_code"}, {"phone", PHONE}, {"code", code}}));
  // No old_password is needed, because the account has no password yet.
  Reply r = post("/api/change-password", token, Json({{"new_password", "first-pass"}}).dump());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(record(PHONE)["login_methods"], Json::array({"password", "phone_code"}));
  EXPECT_EQ(login({{"method", "password"}, {"phone", PHONE}, {"password", "first-pass"}}).status, 200);
  // An account removed while its session lives.
  accounts::update_users([](Json& store) {
    store["users"].erase(PHONE);
    return true;
  });
  // The session still passes the gate, but the change finds no account and answers 404.
  expect_refusal(post("/api/change-password", token, Json({{"new_password", "second-pass"}}).dump()), 404, "账号不存在");
}

TEST_F(LoginTest, AuthStatusShowsTheRecordsNameAndPicture) {
  EXPECT_EQ(get("/api/auth-status").json(), Json({{"authenticated", false}}));
  const std::string user = sign_in(PHONE, "user");
  Json plain = get("/api/auth-status", user).json();
  // A record with no nickname or avatar reports both as "". must_change_password appears only for
  // admins.
  EXPECT_EQ(plain, Json({{"authenticated", true},
                         {"user", {{"phone", PHONE}, {"role", "user"}, {"provider", ""}, {"nickname", ""}, {"avatar", ""}}}}));
  accounts::update_users([](Json& store) {
    store["users"][PHONE]["nickname"] = "小王";
    store["users"][PHONE]["avatar"] = "data:image/png;base64,AAAA";
    return true;
  });
  Json named = get("/api/auth-status", user).json();
  EXPECT_EQ(named["user"]["nickname"], "小王");
  EXPECT_EQ(named["user"]["avatar"], "data:image/png;base64,AAAA");
  EXPECT_FALSE(named.contains("must_change_password"));
  const std::string admin = sign_in("13900000002", "admin");
  EXPECT_EQ(get("/api/auth-status", admin).json()["must_change_password"], false);
  // The third argument makes an admin that is still on the default password.
  const std::string initial = sign_in("13900000003", "admin", /*default_password=*/true);
  EXPECT_EQ(get("/api/auth-status", initial).json()["must_change_password"], true);
  // A session whose record has gone: the session's user as it is.
  accounts::update_users([](Json& store) {
    store["users"].erase(PHONE);
    return true;
  });
  EXPECT_EQ(get("/api/auth-status", user).json()["user"], Json({{"phone", PHONE}, {"role", "user"}, {"provider", ""}}));
}

TEST_F(LoginTest, MalformedRequestsGetAClearAnswer) {
  struct Case {
    const char* path;
    std::string body;
    int status;
    const char* error;
  };
  // The invalid UTF-8 bytes make the body unparseable. A phone given as an array or as a float is
  // refused as a bad number. A numeric code gets past parsing and meets the check that finds no
  // code was sent.
  const Case cases[] = {
      {"/api/login", "{not json", 400, "请求内容不是有效的 JSON"},
      {"/api/login", "[1,2]", 400, "JSON 内容必须是对象"},
      {"/api/login", "{}", 400, "未知登录方式"},
      {"/api/login", R"({"method":"magic","phone":"13912345678"})", 400, "未知登录方式"},
      {"/api/login", R"({"method":["password"]})", 400, "未知登录方式"},
      {"/api/login", R"({"method":"password","phone":["13912345678"],"password":"s3cret-pw"})", 400, "请输入 11 位手机号"},
      {"/api/login", R"({"method":"password","phone":1.3912345678e10,"password":"s3cret-pw"})", 400, "请输入 11 位手机号"},
      {"/api/login", R"({"method":"phone_code","phone":"13912345678","code":123456})", 401, "请先获取验证码"},
      {"/api/login", "{\"method\":\"password\",\"phone\":\"\xff\xfe\"}", 400, "请求内容不是有效的 JSON"},
      {"/api/reset-password", "\"text\"", 400, "JSON 内容必须是对象"},
      {"/api/reset-password", R"({"phone":"13912345678","new_password":12345678})", 400, "新密码需要 6-30 位"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    expect_refusal(post(c.path, "", c.body), c.status, c.error);
  }
  // A number sent as a JSON integer is still a number.
  sign_in(PHONE, "user");
  // An integer phone is accepted, unlike the float form above.
  EXPECT_EQ(post("/api/login", "", R"({"method":"password","phone":13912345678,"password":"s3cret-pw"})").status, 200);
}

TEST_F(LoginTest, TheQrCodeLeadsToTheServiceOnTheLocalNetwork) {
  // When the service finds no LAN address, the expected URLs fall back to loopback.
  const std::string lan = service::get_lan_ip().empty() ? "127.0.0.1" : service::get_lan_ip();
  struct Case {
    std::string host;
    std::string url;
  };
  // Loopback hosts are replaced by the LAN address. A Host without a port takes the service's own
  // port.
  const Case cases[] = {
      {"192.168.1.23:8770", "http://192.168.1.23:8770/?from=wechat-qr"},
      {"localhost:8770", "http://" + lan + ":8770/?from=wechat-qr"},
      {"127.0.0.1", "http://" + lan + ":" + std::to_string(port_) + "/?from=wechat-qr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    httplib::Client client("127.0.0.1", port_);
    // Host is set on each request, so the URL inside the image follows it.
    auto res = client.Get("/api/login-qr", httplib::Headers{{"Host", c.host}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    write_file_atomic(temp_.path() / "qr.png", res->body);
    platform::ProcessOptions options;
    options.timeout_sec = 30;
    // zbarimg must be installed. Its output is trimmed of the trailing newline before it is
    // compared.
    auto decoded = platform::run_process({"zbarimg", "--raw", "-q", (temp_.path() / "qr.png").string()}, options);
    ASSERT_TRUE(decoded.started) << "zbarimg (zbar-tools) is needed";
    EXPECT_EQ(std::string(trim_whitespace(decoded.out)), c.url);
  }
}

}  // namespace kelo::accounts_test::login_routes

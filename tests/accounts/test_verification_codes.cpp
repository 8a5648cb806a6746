/*
 * Tests SMS verification codes against a FakeSmsService, whose address CodesTest puts into the
 * settings for each test. send_sms_code either succeeds or throws SmsSendError, whose message the
 * helper send() returns; verify_sms_code answers with an empty string on success or with a reason.
 * The code table and the push timeout are reset around every test so that nothing leaks between
 * tests, and the last test maps each kind of push answer to an outcome through push_sms_code
 * directly.
 */
#include <set>

#include "accounts/sms_push.h"
#include "accounts/verification_codes.h"
#include "accounts/accounts_test_util.h"
#include "accounts/fake_sms_service.h"

namespace kelo::accounts_test::codes {

class CodesTest : public AccountsTest {
 protected:
  // The settings copy is taken after the base setup and held in a unique_ptr, so TearDown can
  // restore the settings before the base teardown runs.
  void SetUp() override {
    AccountsTest::SetUp();
    Settings s = settings();
    s.sms_push_url = sms_.url();
    sms_settings_ = std::make_unique<ScopedSettings>(s);
    accounts::clear_sms_codes_for_tests();
  }
  void TearDown() override {
    accounts::clear_sms_codes_for_tests();
    accounts::set_sms_push_timeout_for_tests(0);
    sms_settings_.reset();
    AccountsTest::TearDown();
  }
  // The message of a failed send, "" when it went out.
  std::string send(const std::string& phone) {
    try {
      accounts::send_sms_code(phone);
      return "";
    } catch (const accounts::SmsSendError& e) {
      return e.what();
    }
  }

  FakeSmsService sms_;
  std::unique_ptr<ScopedSettings> sms_settings_;
};

const std::string PHONE = "13912345678";

TEST_F(CodesTest, ASendPostsTheCodeAsJsonToThePushAddress) {
  ASSERT_EQ(send(PHONE), "");
  auto pushes = sms_.pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].path, "/push/secret-token");
  EXPECT_EQ(pushes[0].content_type, "application/json");
  Json body = parse_json(pushes[0].body);
  ASSERT_TRUE(body.is_object());
  // The body holds exactly targets and code, and the code it carried is the one that verifies.
  EXPECT_EQ(body.size(), 2u);
  EXPECT_EQ(body["targets"], PHONE);
  const std::string code = body["code"].get<std::string>();
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(accounts::verify_sms_code(PHONE, code), "");
}

TEST_F(CodesTest, CodesAreSixDigitsAndSpreadOverTheRange) {
  std::set<std::string> seen;
  bool low = false;
  for (int i = 0; i < 2000; ++i) {
    std::string code = accounts::random_six_digit_code();
    ASSERT_EQ(code.size(), 6u);
    ASSERT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
    low = low || code[0] == '0';
    seen.insert(code);
  }
  EXPECT_GT(seen.size(), 1990u);  // a million values: repeats among 2000 draws are rare
  EXPECT_TRUE(low);               // leading zeros are kept
}

TEST_F(CodesTest, ANumberMayAskOncePerMinute) {
  ASSERT_EQ(send(PHONE), "");
  struct Case {
    double after;
    const char* message;
  };
  // The wait is the seconds left with the fraction dropped, but never below 1: at 0.4 s, 59.6 s
  // are left and it reads 59; at 59.99 s, 0.01 s is left and it reads 1.
  const Case cases[] = {
      {0, "发送太频繁，请 60 秒后再试"},
      {0.4, "发送太频繁，请 59 秒后再试"},
      {30, "发送太频繁，请 30 秒后再试"},
      {59.5, "发送太频繁，请 1 秒后再试"},
      {59.99, "发送太频繁，请 1 秒后再试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    set_now(T0 + c.after);
    EXPECT_EQ(send(PHONE), c.message);
  }
  EXPECT_EQ(send("13912345679"), "");  // another number has its own slot
  set_now(T0 + 60);
  EXPECT_EQ(send(PHONE), "");
  EXPECT_EQ(sms_.pushes().size(), 3u);  // refused asks never reached the service
}

TEST_F(CodesTest, AFailedSendGivesItsSlotBack) {
  accounts::set_sms_push_timeout_for_tests(0.5);
  struct Case {
    FakeSmsService::Mode mode;
    const char* message;
  };
  const Case cases[] = {
      {FakeSmsService::Mode::refused, "短信发送失败：余额不足"},
      {FakeSmsService::Mode::refused_without_msg, "短信发送失败：未知错误"},
      {FakeSmsService::Mode::http_error, "短信服务连接失败，请稍后再试"},
      {FakeSmsService::Mode::not_json, "短信服务连接失败，请稍后再试"},
      {FakeSmsService::Mode::hang, "短信服务连接失败，请稍后再试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    sms_.set_mode(c.mode);
    EXPECT_EQ(send(PHONE), c.message);
    // A failed send leaves no pending code, so even the code the service received is refused as if
    // none had been requested.
    EXPECT_EQ(accounts::verify_sms_code(PHONE, sms_.last_code()), "请先获取验证码");
    sms_.set_mode(FakeSmsService::Mode::sent);
    EXPECT_EQ(send(PHONE), "");  // at once: the failed send did not keep the slot
    EXPECT_EQ(accounts::verify_sms_code(PHONE, sms_.last_code()), "");
    // Moving the clock a minute frees the slot the successful send took, ready for the next case.
    set_now(now_.load() + 60);
  }
  // A service that is not there at all.
  sms_.stop();
  EXPECT_EQ(send(PHONE), "短信服务连接失败，请稍后再试");
  Settings s = settings();
  s.sms_push_url = "";
  ScopedSettings unset(s);
  // An empty push address fails with the same message as an unreachable service.
  EXPECT_EQ(send(PHONE), "短信服务连接失败，请稍后再试");
}

TEST_F(CodesTest, AFailedSendKeepsTheEarlierCodeAndLeavesALaterReservationAlone) {
  ASSERT_EQ(send(PHONE), "");
  const std::string first = sms_.last_code();
  // 61 s later the slot is free again, so this send reaches the service and is refused there.
  set_now(T0 + 61);
  sms_.set_mode(FakeSmsService::Mode::refused);
  EXPECT_NE(send(PHONE), "");
  EXPECT_EQ(accounts::verify_sms_code(PHONE, first), "");  // the pending code was not replaced
}

TEST_F(CodesTest, ACodeIsCheckedFiveTimesAtMost) {
  ASSERT_EQ(send(PHONE), "");
  const std::string code = sms_.last_code();
  const std::string wrong = code == "000000" ? "000001" : "000000";
  // Five wrong checks each count; the sixth check refuses even the right code and discards it, so
  // a further try finds no code pending.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(accounts::verify_sms_code(PHONE, wrong), "验证码不正确") << i;
  EXPECT_EQ(accounts::verify_sms_code(PHONE, code), "尝试次数过多，请重新获取验证码");
  EXPECT_EQ(accounts::verify_sms_code(PHONE, code), "请先获取验证码");
}

TEST_F(CodesTest, ACodeServesOnceAndOnlyWithinItsLifetime) {
  ASSERT_EQ(send(PHONE), "");
  std::string code = sms_.last_code();
  EXPECT_EQ(accounts::verify_sms_code(PHONE, ""), "验证码不正确");
  EXPECT_EQ(accounts::verify_sms_code("13900000000", code), "请先获取验证码");
  // Codes are compared exactly, with no trimming.
  EXPECT_EQ(accounts::verify_sms_code(PHONE, code + " "), "验证码不正确");
  set_now(T0 + 300);
  EXPECT_EQ(accounts::verify_sms_code(PHONE, code), "");
  EXPECT_EQ(accounts::verify_sms_code(PHONE, code), "请先获取验证码");

  ASSERT_EQ(send(PHONE), "");
  code = sms_.last_code();
  // 300.5 s after its send the code is expired, and that check removes it as well.
  set_now(T0 + 300 + 300.5);
  EXPECT_EQ(accounts::verify_sms_code(PHONE, code), "验证码已过期，请重新获取");
  EXPECT_EQ(accounts::verify_sms_code(PHONE, code), "请先获取验证码");

  // A new send replaces the pending code.
  ASSERT_EQ(send(PHONE), "");
  const std::string older = sms_.last_code();
  set_now(now_.load() + 60);
  ASSERT_EQ(send(PHONE), "");
  const std::string newer = sms_.last_code();
  // The two random codes can coincide, so the older one is checked only when it differs; one wrong
  // check stays well under the limit of five.
  if (older != newer) {
    EXPECT_EQ(accounts::verify_sms_code(PHONE, older), "验证码不正确");
  }
  EXPECT_EQ(accounts::verify_sms_code(PHONE, newer), "");
}

TEST(SmsPush, TheAnswerDecidesTheOutcome) {
  FakeSmsService sms;
  using Mode = FakeSmsService::Mode;
  using Outcome = accounts::SmsPushOutcome;
  struct Case {
    Mode mode;
    Outcome outcome;
    const char* message;
  };
  // Only a refusal carries the service's message, which is empty when the answer has none; HTTP
  // errors, non-JSON answers and a service that outlasts the 0.5 s timeout are unreachable, with
  // no message checked.
  const Case cases[] = {
      {Mode::sent, Outcome::sent, ""},
      {Mode::refused, Outcome::refused, "余额不足"},
      {Mode::refused_without_msg, Outcome::refused, ""},
      {Mode::http_error, Outcome::unreachable, nullptr},
      {Mode::not_json, Outcome::unreachable, nullptr},
      {Mode::hang, Outcome::unreachable, nullptr},
  };
  for (const Case& c : cases) {
    sms.set_mode(c.mode);
    accounts::SmsPushResult r = accounts::push_sms_code(sms.url(), "13912345678", "012345", 0.5);
    EXPECT_EQ(r.outcome, c.outcome) << static_cast<int>(c.mode);
    if (c.message) {
      EXPECT_EQ(r.message, c.message);
    }
  }
  // Addresses that are empty, malformed or not HTTP are unreachable as well.
  for (const char* url : {"", "not a url", "ftp://127.0.0.1/x"}) {
    EXPECT_EQ(accounts::push_sms_code(url, "13912345678", "012345", 0.5).outcome, Outcome::unreachable) << url;
  }
}

}  // namespace kelo::accounts_test::codes

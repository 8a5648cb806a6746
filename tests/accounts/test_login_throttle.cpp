// The sign-in throttle: counting failures within the window, the lock and its minute text,
// a pause that restarts the count, success clearing it and other keys left alone.
#include "accounts_test_util.h"

namespace kelo::accounts_test::throttle {

using accounts::clear_login_failures;
using accounts::login_block_remaining;
using accounts::record_login_failure;

using LoginThrottle = AccountsTest;

// Remaining seconds become whole minutes rounded up, never fewer than one: 541 s is 9.02 minutes
// and reads 10, 540 s reads exactly 9, 61 s reads 2, and even 0 s reads 1.
TEST(LoginThrottleMessage, RoundsRemainingSecondsUpToWholeMinutes) {
  const std::pair<long, int> cases[] = {{600, 10}, {599, 10}, {541, 10}, {540, 9}, {61, 2},
                                        {60, 1},   {59, 1},   {1, 1},    {0, 1}};
  for (const auto& [seconds, minutes] : cases)
    EXPECT_EQ(accounts::login_throttle_message(seconds), "失败次数过多，请 " + std::to_string(minutes) + " 分钟后再试")
        << seconds;
}

TEST_F(LoginThrottle, FiveFailuresLockUntilTenMinutesAfterTheLast) {
  const std::string key = accounts::login_throttle_key("192.168.1.20", "13800138000");
  EXPECT_EQ(key, "192.168.1.20|13800138000");
  // Four failures 100 s apart stay below the limit of five, so nothing is locked yet.
  for (int i = 0; i < 4; ++i) {
    set_now(T0 + i * 100);
    record_login_failure(key);
    EXPECT_EQ(login_block_remaining(key), 0) << i;
  }
  const double last = T0 + 500;
  set_now(last);
  record_login_failure(key);
  struct Case {
    double after_last;
    long remaining;
  };
  // The lock runs from the fifth failure with fractions of a second dropped: 0.4 s after it 599.6
  // s remain and report 599, 541 s after it 59 remain, and from 599.5 s on it reports 0.
  const Case cases[] = {{0, 600}, {0.4, 599}, {539, 61}, {541, 59}, {599.5, 0}, {600, 0}};
  for (const Case& c : cases) {
    set_now(last + c.after_last);
    EXPECT_EQ(login_block_remaining(key), c.remaining) << c.after_last;
  }

  // Past the window the entry is stale: one more failure counts as the first.
  set_now(last + 601);
  EXPECT_EQ(login_block_remaining(key), 0);
  record_login_failure(key);
  EXPECT_EQ(login_block_remaining(key), 0);
}

TEST_F(LoginThrottle, PauseLongerThanTheWindowRestartsTheCount) {
  const std::string key = accounts::login_throttle_key("10.0.0.5", "13800138000");
  // These four failures happen at the fixture's starting time T0; 601 s later the gap exceeds the
  // 600 s window, so the next failure starts a new count.
  for (int i = 0; i < 4; ++i) record_login_failure(key);
  set_now(T0 + 601);
  record_login_failure(key);  // count 1 again
  for (int i = 0; i < 3; ++i) record_login_failure(key);
  EXPECT_EQ(login_block_remaining(key), 0);
  record_login_failure(key);
  EXPECT_EQ(login_block_remaining(key), 600);

  // A pause of exactly the window still adds up.
  const std::string other = accounts::login_throttle_key("10.0.0.6", "admin");
  // Five failures 600 s apart span 2400 s yet still lock, so the window is measured from the
  // latest failure and not from the first.
  for (int i = 0; i < 5; ++i) {
    set_now(T0 + 1000 + i * 600);
    record_login_failure(other);
  }
  EXPECT_EQ(login_block_remaining(other), 600);
}

TEST_F(LoginThrottle, SuccessClearsOnlyItsOwnKey) {
  const std::string key = accounts::login_throttle_key("10.0.0.5", "13800138000");
  const std::string same_phone_other_ip = accounts::login_throttle_key("10.0.0.7", "13800138000");
  for (int i = 0; i < 5; ++i) {
    record_login_failure(key);
    record_login_failure(same_phone_other_ip);
  }
  ASSERT_EQ(login_block_remaining(key), 600);
  // Clearing removes only this address|phone entry; the same phone from another address stays
  // locked.
  clear_login_failures(key);
  EXPECT_EQ(login_block_remaining(key), 0);
  EXPECT_EQ(login_block_remaining(same_phone_other_ip), 600);
  record_login_failure(key);
  EXPECT_EQ(login_block_remaining(key), 0);
}

// With a limit of two and a lockout of 90 s, the second failure locks for 90 s; 89 s later 1 s
// remains, and after 91 s the lock is over.
TEST_F(LoginThrottle, FollowsTheSettings) {
  Settings s;
  s.login_max_failures = 2;
  s.login_lockout_seconds = 90;
  ScopedSettings custom(s);
  const std::string key = accounts::login_throttle_key("::1", "13800138000");
  record_login_failure(key);
  EXPECT_EQ(login_block_remaining(key), 0);
  set_now(T0 + 30);
  record_login_failure(key);
  EXPECT_EQ(login_block_remaining(key), 90);
  set_now(T0 + 30 + 89);
  EXPECT_EQ(login_block_remaining(key), 1);
  set_now(T0 + 30 + 91);
  EXPECT_EQ(login_block_remaining(key), 0);
}

}  // namespace kelo::accounts_test::throttle

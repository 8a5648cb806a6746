// The sign-in throttle: failures counted per client address and account, in memory only.
// LOGIN_MAX_FAILURES failures, each within LOGIN_LOCKOUT_SECONDS of the previous one, lock
// the pair until LOGIN_LOCKOUT_SECONDS after the last failure.
#pragma once
#include <string>
#include <string_view>

namespace kelo::accounts {

// "<client IP>|<account>".
std::string login_throttle_key(std::string_view client_ip, std::string_view account);
// Whole seconds until `key` unlocks; 0 when it is not locked. A stale entry is removed.
long login_block_remaining(const std::string& key);
// Counts one failure; a failure more than the lock-out window after the previous one
// starts the count again.
void record_login_failure(const std::string& key);
// Forgets the failures of `key` (after a successful sign-in).
void clear_login_failures(const std::string& key);
// "失败次数过多，请 {minutes} 分钟后再试" with the remaining seconds rounded up to whole
// minutes, at least 1.
std::string login_throttle_message(long remaining_seconds);

void clear_login_failures_for_tests();

}  // namespace kelo::accounts

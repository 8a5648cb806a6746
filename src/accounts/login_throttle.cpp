/*
 * Counts failed sign-ins per client address and account in a process-wide map guarded by one
 * mutex. record_login_failure adds failures, login_block_remaining reports how long a key stays
 * locked and drops stale entries, and clear_login_failures forgets a key. All three take the key
 * built by login_throttle_key, so every caller must build it the same way.
 */
#include "accounts/login_throttle.h"

#include <mutex>
#include <unordered_map>

#include "accounts/clock.h"
#include "core/settings.h"

namespace kelo::accounts {

namespace login_throttle_detail {

struct Failures {
  long count = 0;
  double last_at = 0;  // epoch seconds of the latest failure
};

// LOGIN_FAILURES_LOCK guards LOGIN_FAILURES, throttle key -> failures. Never held together
// with the session table's lock.
std::mutex LOGIN_FAILURES_LOCK;
std::unordered_map<std::string, Failures> LOGIN_FAILURES;

}  // namespace login_throttle_detail

using login_throttle_detail::LOGIN_FAILURES;
using login_throttle_detail::LOGIN_FAILURES_LOCK;

std::string login_throttle_key(std::string_view client_ip, std::string_view account) {
  std::string key(client_ip);
  key += '|';
  key += account;
  return key;
}

long login_block_remaining(const std::string& key) {
  const double lockout = static_cast<double>(settings().login_lockout_seconds);
  const long max_failures = settings().login_max_failures;
  double now = accounts_now();
  std::lock_guard lock(LOGIN_FAILURES_LOCK);
  auto it = LOGIN_FAILURES.find(key);
  if (it == LOGIN_FAILURES.end()) return 0;
  double elapsed = now - it->second.last_at;
  if (elapsed > lockout) {
    LOGIN_FAILURES.erase(it);
    return 0;
  }
  if (it->second.count < max_failures) return 0;
  // Example: with a 900-second window and 5 allowed failures, five failures with the last at
  // t=1000 give, at now=1300, elapsed 300 and 600 seconds remaining.
  return static_cast<long>(lockout - elapsed);
}

void record_login_failure(const std::string& key) {
  const double lockout = static_cast<double>(settings().login_lockout_seconds);
  double now = accounts_now();
  std::lock_guard lock(LOGIN_FAILURES_LOCK);
  auto [it, inserted] = LOGIN_FAILURES.try_emplace(key, login_throttle_detail::Failures{0, now});
  // A failure after a gap longer than the window restarts the count at 1. A new entry starts with
  // last_at set to now, so this reset never applies to it.
  if (now - it->second.last_at > lockout) it->second.count = 0;
  it->second.count += 1;
  it->second.last_at = now;
}

void clear_login_failures(const std::string& key) {
  std::lock_guard lock(LOGIN_FAILURES_LOCK);
  LOGIN_FAILURES.erase(key);
}

std::string login_throttle_message(long remaining_seconds) {
  // Rounds up, so 61 seconds gives 2 minutes and 60 gives 1. Zero or negative input gives 1.
  long minutes = remaining_seconds > 0 ? (remaining_seconds + 59) / 60 : 1;
  if (minutes < 1) minutes = 1;
  return "失败次数过多，请 " + std::to_string(minutes) + " 分钟后再试";
}

void clear_login_failures_for_tests() {
  std::lock_guard lock(LOGIN_FAILURES_LOCK);
  LOGIN_FAILURES.clear();
}

}  // namespace kelo::accounts

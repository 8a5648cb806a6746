#include "accounts/clock.h"

#include <mutex>
#include <utility>

#include "core/fs_util.h"

namespace kelo::accounts {

namespace clock_detail {

std::mutex g_clock_mutex;  // guards g_test_clock (set by tests, read by every accounts_now)
std::function<double()> g_test_clock;

}  // namespace clock_detail

double accounts_now() {
  std::function<double()> clock;
  {
    std::lock_guard lock(clock_detail::g_clock_mutex);
    clock = clock_detail::g_test_clock;
  }
  return clock ? clock() : now_seconds();
}

void set_accounts_clock_for_tests(std::function<double()> clock) {
  std::lock_guard lock(clock_detail::g_clock_mutex);
  clock_detail::g_test_clock = std::move(clock);
}

}  // namespace kelo::accounts

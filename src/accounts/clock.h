// The clock that session lifetimes, the sign-in throttle and the cloud sign-in cache read,
// replaceable in tests so that "30 days and one second later" needs no waiting.
#pragma once
#include <functional>

namespace kelo::accounts {

// Seconds since the epoch, with fraction: the real clock unless a test installed another.
double accounts_now();

// Installs `clock` for every later accounts_now(); an empty function restores the real one.
void set_accounts_clock_for_tests(std::function<double()> clock);

}  // namespace kelo::accounts

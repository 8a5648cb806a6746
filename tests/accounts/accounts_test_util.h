// What every accounts test starts from: a temporary data directory, default account
// settings, empty session and throttle tables, and a clock the test moves by hand.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "accounts/clock.h"
#include "accounts/login_throttle.h"
#include "accounts/sessions.h"
#include "core/core_test_util.h"
#include "core/data_dir.h"
#include "core/fs_util.h"
#include "core/settings.h"

namespace kelo::accounts_test {

namespace fs = std::filesystem;

// Each test gets a fresh temporary data directory and default settings, and the session and
// login-failure tables are cleared before and after it, so no state passes between tests.
class AccountsTest : public ::testing::Test {
 protected:
  static constexpr double T0 = 1700000000.0;

  void SetUp() override {
    data_dir_ = std::make_unique<ScopedDataDir>(temp_.path() / "data");
    settings_ = std::make_unique<ScopedSettings>(Settings{});
    now_.store(T0);
    // The accounts clock is redirected to now_, so time moves only through set_now; TearDown
    // passes an empty function to undo this.
    accounts::set_accounts_clock_for_tests([this] { return now_.load(); });
    accounts::clear_sessions_for_tests();
    accounts::clear_login_failures_for_tests();
  }
  void TearDown() override {
    accounts::clear_sessions_for_tests();
    accounts::clear_login_failures_for_tests();
    accounts::set_accounts_clock_for_tests({});
    // Settings and the data directory are released after the tables are cleared, in the reverse
    // order of SetUp.
    settings_.reset();
    data_dir_.reset();
  }

  fs::path data_path(const std::string& name) const { return temp_.path() / "data" / name; }
  void write_data_file(const std::string& name, const std::string& bytes) const {
    // Creates the data directory first, so a file can be planted whether or not the directory
    // exists yet.
    fs::create_directories(temp_.path() / "data");
    write_file_atomic(data_path(name), bytes);
  }
  std::string read_data_file(const std::string& name) const { return read_file(data_path(name)); }
  void set_now(double t) { now_.store(t); }

  TempDir temp_;
  std::unique_ptr<ScopedDataDir> data_dir_;
  std::unique_ptr<ScopedSettings> settings_;
  std::atomic<double> now_{T0};
};

}  // namespace kelo::accounts_test

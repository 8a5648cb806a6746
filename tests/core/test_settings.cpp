/*
 * Checks how settings are loaded from environment variables: out-of-range numbers are clamped,
 * empty list entries are dropped, the cloud address is trimmed, pixel counts above 32 bits
 * survive, and a value that fails to parse is reported with its variable's name. EnvGuard saves
 * each variable's previous value before overwriting it and puts the values back on destruction, so
 * each test leaves the process environment as it found it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/errors.h"
#include "core/settings.h"

namespace kelo {
namespace {

// Sets environment variables for one test and restores them after.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value, 1);
  }
  ~EnvGuard() {
    // Restores in reverse order, so a name set twice (as KELO_MAX_QUERY_PIXELS is below) ends with
    // its first saved value, the true original.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Settings, BoundsAndLists) {
  EnvGuard env;
  env.set("INDEX_WORKERS", "0");
  env.set("SCAN_WORKERS", "-3");
  env.set("SCAN_STALL_SEC", "2");
  env.set("AUTO_INDEX_INTERVAL_SECONDS", "0");
  env.set("REGION_INDEX_TILE_FACTORS", "2.0, ,1.5");
  env.set("KELO_CLOUD_URL", "  https://acct.example/api//  ");
  // The default, read before the pixel variable is set.
  EXPECT_EQ(Settings().max_query_pixels, 200000000);
  env.set("KELO_MAX_QUERY_PIXELS", "3000000000");  // beyond a 32-bit count
  Settings s = load_settings_from_environment();
  EXPECT_EQ(s.index_workers, 1);
  EXPECT_EQ(s.scan_workers, 1);
  // A stall of 2 seconds comes back as 10, while an interval of 0 is kept as given.
  EXPECT_EQ(s.scan_stall_sec, 10);
  EXPECT_EQ(s.auto_index_interval_seconds, 0);
  EXPECT_EQ(s.region_index_tile_factors, (std::vector<double>{2.0, 1.5}));
  EXPECT_EQ(s.cloud_url, "https://acct.example/api");
  EXPECT_EQ(s.max_query_pixels, 3000000000);
  env.set("KELO_MAX_QUERY_PIXELS", "0");
  // Zero pixels is raised to 1.
  EXPECT_EQ(load_settings_from_environment().max_query_pixels, 1);
}

TEST(Settings, UnparsableNumberNamesTheVariable) {
  // "12abc" begins with a valid number, so these cases pass only if the whole text must parse, for
  // an integer, a seconds value, a list and a 64-bit count alike.
  for (const char* name : {"INDEX_WORKERS", "KELO_INDEX_WATCHDOG_SEC", "REGION_INDEX_TILE_FACTORS", "KELO_MAX_QUERY_PIXELS"}) {
    EnvGuard env;
    env.set(name, "12abc");
    try {
      load_settings_from_environment();
      FAIL() << name;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace kelo

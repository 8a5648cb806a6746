/*
 * Checks how the accounts cloud address is resolved from a built-in value and an environment
 * value, and which request paths are forwarded to it. A set built-in address wins over the
 * environment. An empty or blank built-in, or an off word ("off", "none" or "local" in any case,
 * with spaces around), defers to the environment, whose own off words mean no cloud at all.
 * Trailing slashes are dropped from the result.
 */
#include <gtest/gtest.h>

#include "accounts/cloud.h"

namespace kelo::accounts_test {

TEST(CloudAddress, BuiltInAddressWinsUnlessEmptyOrOff) {
  struct Case {
    const char* built_in;
    const char* environment;
    const char* expected;
  };
  const Case cases[] = {
      {"", "", ""},
      {"off", "", ""},
      {"OFF", "", ""},
      {" Local ", "", ""},
      {"none", "http://acct.example:8768/", "http://acct.example:8768"},
      {"Off", "https://acct.example/base///", "https://acct.example/base"},
      {"https://central.example/", "local", "https://central.example"},
      {"https://central.example", "http://other.example", "https://central.example"},
      {"", "  NONE ", ""},
      {"", " off", ""},
      {"  ", "http://10.0.0.5:8768", "http://10.0.0.5:8768"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(accounts::_resolve_cloud_url(c.built_in, c.environment), c.expected)
        << "built-in '" << c.built_in << "', environment '" << c.environment << "'";
}

TEST(CloudAddress, AccountRoutesAreTheForwardedOnes) {
  for (const char* path : {"/api/login", "/api/logout", "/api/auth-status", "/api/login-qr", "/api/reset-password",
                           "/api/change-password", "/api/profile", "/api/account-delete", "/api/users",
                           "/api/user-update", "/api/feedback", "/api/feedback-reply", "/api/tutorial"})
    EXPECT_TRUE(accounts::is_cloud_proxy_path(path)) << path;
  // Matching is exact: "/api/login/" with a trailing slash and the bare root are not forwarded,
  // and neither are local routes such as the runtime log or search.
  for (const char* path : {"/api/admin-activity", "/api/runtime-logs", "/api/search", "/api/login/", "/"})
    EXPECT_FALSE(accounts::is_cloud_proxy_path(path)) << path;
}

}  // namespace kelo::accounts_test

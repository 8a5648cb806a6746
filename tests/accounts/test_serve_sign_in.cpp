// A newcomer's first minutes: `make serve` starts the program of the working copy, the
// browser opens the page, and the administrator signs in with the documented number and
// initial password through the page's own form request.
#include <httplib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/core_test_util.h"
#include "core/fs_util.h"
#include "core/json_util.h"
#include "platform/process.h"
#include "service/net.h"

namespace kelo::accounts_test::serve {

TEST(ServeFromAWorkingCopy, TheAdministratorSignsInWithTheDocumentedDefaults) {
  TempDir temp;
  const int port = service::_find_available_port("127.0.0.1", 41000 + (::getpid() % 9000));
  // Nothing of the caller's environment may change the defaults under test.
  std::optional<platform::BackgroundProcess> server = platform::BackgroundProcess::start(
      {"env", "-u", "KELO_ADMIN_PHONE", "-u", "KELO_ADMIN_PASSWORD", "-u", "KELO_CLOUD_URL",
       "KELO_DATA_DIR=" + (temp.path() / "data").string(), "AUTO_INDEX_INTERVAL_SECONDS=0", KELO_BINARY, "serve",
       "--host", "127.0.0.1", "--port", std::to_string(port)});
  ASSERT_TRUE(server);
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    up = service::_kelo_server_alive("127.0.0.1", port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(up) << "kelo serve did not come up on port " << port;

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  // The page and its script come from the working copy's web folder.
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("/static/js/app.js"), std::string::npos);
  auto script = client.Get("/static/js/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  auto status = client.Get("/api/auth-status");
  ASSERT_TRUE(status);
  EXPECT_EQ(parse_json(status->body), Json({{"authenticated", false}}));

  // What the page's sign-in form sends.
  Json form = {{"method", "password"}, {"phone", "13800000000"}, {"password", "123456"}};
  auto login = client.Post("/api/login", form.dump(), "application/json");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  Json answer = parse_json(login->body);
  EXPECT_EQ(answer["user"]["role"], "admin");
  EXPECT_EQ(answer["must_change_password"], true);
  const std::string cookie = login->get_header_value("Set-Cookie");
  ASSERT_EQ(cookie.rfind("kelo_session=", 0), 0u);

  httplib::Headers session{{"Cookie", cookie.substr(0, cookie.find(';'))}};
  auto who = client.Get("/api/auth-status", session);
  ASSERT_TRUE(who);
  Json signed_in = parse_json(who->body);
  EXPECT_EQ(signed_in["authenticated"], true);
  EXPECT_EQ(signed_in["user"]["phone"], "13800000000");
  EXPECT_EQ(signed_in["must_change_password"], true);
  auto changed = client.Post("/api/change-password", session,
                             Json({{"old_password", "123456"}, {"new_password", "studio-pass"}}).dump(), "application/json");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200) << changed->body;
  auto after = client.Get("/api/auth-status", session);
  ASSERT_TRUE(after);
  EXPECT_EQ(parse_json(after->body)["must_change_password"], false);
  // The account lives in the data directory the program was given.
  EXPECT_NE(read_file(temp.path() / "data" / "users.json").find("13800000000"), std::string::npos);
  server->kill();
}

}  // namespace kelo::accounts_test::serve

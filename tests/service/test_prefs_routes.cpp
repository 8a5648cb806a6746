// The machine's own routes over a real server: the front end's preferences (local machine
// only, key and value rules, one-step writes, the one-time password removal), the
// auto-index switch, launch at login on each system, and opening links and settings
// through fake programs on PATH.
#include <atomic>
#include <thread>

#include "core/client_prefs.h"
#include "core/runtime_log.h"
#include "core/text_util.h"
#include "kelo_test_net.h"
#include "platform/launch_at_login.h"
#include "platform/os.h"
#include "service_fixture.h"

namespace kelo::service_test {

namespace {

// Reads and parses the preferences file the service keeps in the data directory, so a test can
// compare what reached disk with what the route reports.
Json prefs_file(const fs::path& data) { return parse_json(read_file(data / "client_prefs.json")); }

// Joins n copies of unit. With a multi-byte unit such as a CJK character, the result has n
// characters but three times as many UTF-8 bytes, which the value-length case relies on.
std::string repeat(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

}  // namespace

// All cases are posted in order against one store, so the reads after the loop check the sum of
// the successful writes. A key is accepted only after its outer spaces are trimmed and only if it
// starts with the exact lowercase prefix.
TEST_F(ServiceTest, ClientPrefsFollowTheKeyAndValueRules) {
  start();
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // This is one character over what is kept. The write still answers 200, and the read below finds
  // 20000 characters, so an overlong value is cut to length rather than refused.
  const std::string long_value = repeat("图", 20001);
  // The prefix is 5 characters long, so 59 extra k's make a 64-character key, which is accepted,
  // and 60 make 65, which is refused. A numeric value is stored as its text. A body that does not
  // parse, or is not an object, gets the parameter error instead of the key error.
  const Case cases[] = {
      {R"({"key": "kelo:x", "value": "1"})", 200, ""},
      {R"({"key": "kelo:", "value": "bare prefix"})", 200, ""},
      {R"({"key": "  kelo:trimmed  ", "value": "t"})", 200, ""},
      {R"({"key": "kelo:)" + repeat("k", 59) + R"(", "value": "64 chars"})", 200, ""},
      {R"({"key": "kelo:)" + repeat("k", 60) + R"(", "value": "65 chars"})", 400, "无效的键"},
      {R"({"key": "other:x", "value": "1"})", 400, "无效的键"},
      {R"({"key": "KELO:x", "value": "1"})", 400, "无效的键"},
      {R"({"value": "no key"})", 400, "无效的键"},
      {R"({"key": "kelo:long", "value": ")" + long_value + R"("})", 200, ""},
      {R"({"key": "kelo:number", "value": 12})", 200, ""},
      {R"({"key": "kelo:x", "value": )", 400, "参数错误"},
      {R"(["kelo:x"])", 400, "参数错误"},
  };
  for (const Case& c : cases) {
    // The trace is cut to 80 characters because the long-value body runs to tens of thousands of
    // bytes.
    SCOPED_TRACE(c.body.substr(0, 80));
    Reply r = post("/api/client-prefs", "", c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.json(), Json({{"ok", true}}));
    } else {
      EXPECT_EQ(r.json().value("error", ""), c.error);
    }
  }
  // After the loop, the store holds exactly the writes that answered 200, and the keys are stored
  // trimmed.
  Json stored = get("/api/client-prefs").json()["prefs"];
  EXPECT_EQ(stored["kelo:x"], "1");
  EXPECT_EQ(stored["kelo:"], "bare prefix");
  EXPECT_EQ(stored["kelo:trimmed"], "t");
  EXPECT_EQ(stored["kelo:number"], "12");
  // 20001 characters were sent and 20000 kept, compared by characters rather than bytes.
  EXPECT_EQ(stored["kelo:long"].get<std::string>(), repeat("图", 20000));  // characters, not bytes
  EXPECT_FALSE(stored.contains("other:x"));
  // The route's answer and the file on disk must be identical, so the route reports nothing that
  // the file lacks.
  EXPECT_EQ(stored, prefs_file(temp_.path() / "data"));

  // null and an absent value delete; deleting what is absent changes nothing.
  EXPECT_EQ(post("/api/client-prefs", "", R"({"key": "kelo:x", "value": null})").status, 200);
  // An object holding only a key deletes that key, the same way an explicit null does.
  EXPECT_EQ(post("/api/client-prefs", "", R"({"key": "kelo:"})").status, 200);
  // Deleting a key that was never set still answers 200 and leaves the other entries alone.
  EXPECT_EQ(post("/api/client-prefs", "", R"({"key": "kelo:never"})").status, 200);
  stored = get("/api/client-prefs").json()["prefs"];
  EXPECT_FALSE(stored.contains("kelo:x"));
  EXPECT_FALSE(stored.contains("kelo:"));
  EXPECT_TRUE(stored.contains("kelo:trimmed"));
  // Writes pass through a temporary file beside the target, and none may be left behind once they
  // finish.
  EXPECT_FALSE(fs::exists(temp_.path() / "data" / "client_prefs.json.tmp"));
}

// Reads from another address get an empty object, never the stored entries. Writes from it get 403
// and leave the store unchanged.
TEST_F(ServiceTest, ClientPrefsBelongToThisMachineOnly) {
  start();
  ASSERT_EQ(post("/api/client-prefs", "", R"({"key": "kelo:accounts", "value": "[{\"phone\": \"13900000009\"}]"})").status, 200);
  // 127.0.0.2 is another address as far as the service can tell.
  std::string other = raw_request_from("127.0.0.2", port_, "GET", "/api/client-prefs");
  ASSERT_EQ(raw_status(other), 200) << other;
  // The other address sees an empty prefs object rather than an error, so it learns nothing of the
  // saved entries.
  EXPECT_EQ(parse_json(raw_body(other)), Json({{"prefs", Json::object()}}));
  other = raw_request_from("127.0.0.2", port_, "POST", "/api/client-prefs", R"({"key": "kelo:x", "value": "1"})");
  EXPECT_EQ(raw_status(other), 403);
  EXPECT_EQ(parse_json(raw_body(other))["error"], "仅本机可修改本机偏好");
  // read_client_prefs reads the store without going through HTTP, which shows the refused write
  // never landed.
  EXPECT_FALSE(read_client_prefs().contains("kelo:x"));
  EXPECT_TRUE(get("/api/client-prefs").json()["prefs"].contains("kelo:accounts"));
}

// Eight threads each write six distinct keys at once. If the read-modify-write of the file were
// not serialised, keys would be lost and the count below would fall short.
TEST_F(ServiceTest, ConcurrentPreferenceWritesLoseNone) {
  start();
  constexpr int THREADS = 8, EACH = 6;
  std::vector<std::thread> threads;
  // This counter is atomic because every worker thread may increment it.
  std::atomic<int> failures{0};
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) {
        std::string body = R"({"key": "kelo:t)" + std::to_string(t) + "-" + std::to_string(i) + R"(", "value": "v"})";
        if (post("/api/client-prefs", "", body).status != 200) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // This counts entries in the file itself: 8 × 6 = 48, one for each concurrent write.
  EXPECT_EQ(prefs_file(temp_.path() / "data").size(), static_cast<size_t>(THREADS * EACH));
}

// The cleanup is called directly. It returns true only when it rewrote the file, and in every
// other case the file must be left byte for byte as it was.
TEST(ClientPrefsCleanUp, RemovesSavedPasswordsOnlyWhereThereAreAny) {
  TempDir dir;
  const fs::path file = dir.path() / "client_prefs.json";
  struct Case {
    const char* name;
    std::string before;
    bool rewritten;
    Json after;  // the parsed file afterwards
  };
  // The first account has a pw field and the second does not, so the case shows that only the pw
  // field is dropped while the other fields and entries stay.
  const std::string accounts_with_pw =
      R"([{"phone": "13900000001", "pw": "secret-one", "name": "王"}, {"phone": "13900000002", "remember": true}])";
  const std::string admin_with_pw = R"({"phone": "13800000000", "pw": "secret-two"})";
  // Values are JSON documents stored as strings inside the file's object. Only the account keys
  // are opened, which is why the other key keeps its pw. The odd spacing in the third case would
  // change on any rewrite, so an unchanged file there proves no rewrite happened.
  const Case cases[] = {
      {"array, one with pw",
       dump_json_pretty(Json{{"kelo:accounts", accounts_with_pw}, {"kelo:other", "{\"pw\": \"kept\"}"}}), true,
       Json{{"kelo:accounts", R"([{"phone": "13900000001", "name": "王"}, {"phone": "13900000002", "remember": true}])"},
            {"kelo:other", "{\"pw\": \"kept\"}"}}},
      {"admin object", dump_json_pretty(Json{{"kelo:adminAccount", admin_with_pw}}), true,
       Json{{"kelo:adminAccount", R"({"phone": "13800000000"})"}}},
      {"no pw anywhere", "{\n\"kelo:accounts\":   \"[{\\\"phone\\\": \\\"1\\\"}]\"}", false, Json()},
      {"value not JSON", R"({"kelo:accounts": "[not json", "kelo:adminAccount": 5})", false, Json()},
      {"file not JSON", "{broken", false, Json()},
      {"file not an object", R"(["kelo:accounts"])", false, Json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, so every case starts from its own content only.
    write_file_atomic(file, c.before);
    EXPECT_EQ(strip_saved_passwords_from_client_prefs(dir.path()), c.rewritten);
    const std::string now = read_file(file);
    if (!c.rewritten) {
      // Comparing raw text rather than parsed JSON shows the file was not even reformatted.
      EXPECT_EQ(now, c.before);
      continue;
    }
    EXPECT_EQ(parse_json(now), c.after);
    // Neither password may remain anywhere in the rewritten text, not only under the checked keys.
    EXPECT_EQ(now.find("secret"), std::string::npos);
  }
  // A missing file is no error.
  fs::remove(file);
  // With no file present, the cleanup reports no rewrite and does not create the file.
  EXPECT_FALSE(strip_saved_passwords_from_client_prefs(dir.path()));
  EXPECT_FALSE(fs::exists(file));
}

// The cleanup runs as part of start(), before any request is made. The removed password must also
// stay out of the runtime log.
TEST_F(ServiceTest, PreparingTheDataDirectoryRemovesSavedPasswordsOnce) {
  const fs::path data = temp_.path() / "data";
  write_file_atomic(data / "client_prefs.json",
                    dump_json_pretty(Json{{"kelo:accounts", R"([{"phone": "13900000001", "pw": "hunter2-secret"}])"}}));
  start();  // prepares the data directory
  EXPECT_EQ(prefs_file(data)["kelo:accounts"], R"([{"phone": "13900000001"}])");
  std::error_code ec;
  // The log file may not exist yet, and an absent log passes the check as empty text.
  const std::string log = fs::exists(data / "kelo-runtime.log.jsonl", ec) ? read_file(data / "kelo-runtime.log.jsonl") : "";
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
}

// The enabled flag is read by truthiness, not by type. Each toggle shows up in the POST reply, in
// the GET reply and in config.json.
TEST_F(ServiceTest, AutoIndexSwitchFollowsTheTruthOfEnabled) {
  start();
  const std::string user = sign_in("13900000001", "user");
  // Both reading and writing the switch need a signed-in user; without a cookie the answer is 401.
  EXPECT_EQ(get("/api/auto-index").status, 401);
  EXPECT_EQ(post("/api/auto-index", "", R"({"enabled": true})").status, 401);
  struct Case {
    const char* body;
    bool enabled;
    const char* message;
  };
  // A missing enabled counts as false, the text "false" is non-empty and so counts as true, and 0
  // counts as false.
  const Case cases[] = {
      {R"({"enabled": true})", true, "已打开自动更新"},
      {"{}", false, "已关闭自动更新"},
      {R"({"enabled": "false"})", true, "已打开自动更新"},  // a non-empty text is true
      {R"({"enabled": 0})", false, "已关闭自动更新"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = post("/api/auto-index", user, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), Json({{"enabled", c.enabled}, {"interval_sec", 0}, {"message", c.message}}));
    EXPECT_EQ(get("/api/auto-index", user).json(), Json({{"enabled", c.enabled}, {"interval_sec", 0}}));
    // The default is the opposite of the expected value, so the check fails if the key is absent
    // from config.json.
    EXPECT_EQ(parse_json(read_file(temp_.path() / "data" / "config.json")).value("auto_index_enabled", !c.enabled), c.enabled);
  }
  // A body that does not parse is refused with 400.
  Reply bad = post("/api/auto-index", user, "{nope");
  EXPECT_EQ(bad.status, 400);
  // Expects the one entry returned by read_runtime_logs(1) to be the toggle event written by the
  // accepted posts.
  EXPECT_EQ(read_runtime_logs(1)["entries"][0]["event"], "auto_index_toggled");
}

// The recorder stands in for the browser launcher and writes the arguments it receives to the args
// file.
TEST_F(ServiceTest, OpenUrlTakesOnlyHttpLinksAndStartsTheBrowserWithoutAShell) {
  start();
  const std::string user = sign_in("13900000001", "user");
  FakePrograms programs(temp_.path() / "bin");
  const fs::path args = programs.add_recorder("xdg-open");
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The scheme check is case-sensitive, so upper-case HTTP is refused along with other schemes, a
  // non-string url and a missing url. Only a body that fails to parse gets the parameter error.
  const Case cases[] = {
      {R"({"url": "ftp://host/file"})", 400, "只允许打开 http(s) 链接"},
      {R"({"url": "HTTP://host/"})", 400, "只允许打开 http(s) 链接"},
      {R"j({"url": "javascript:alert(1)"})j", 400, "只允许打开 http(s) 链接"},
      {R"({"url": 5})", 400, "只允许打开 http(s) 链接"},
      {"{}", 400, "只允许打开 http(s) 链接"},
      {"{bad", 400, "参数错误"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = post("/api/open-url", user, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json().value("error", ""), c.error);
  }
  // None of the refused requests may have started the launcher, so its args file was never
  // created.
  EXPECT_FALSE(fs::exists(args));
  // The outer spaces are trimmed, but the inner space, the semicolon and $(...) reach the program
  // as one unchanged argument. That only holds when no shell parses the command.
  Reply ok = post("/api/open-url", user, R"j({"url": "  https://example.com/a b;$(touch x)  "})j");
  EXPECT_EQ(ok.status, 200);
  // wait_for returns the recorder's output, one argument per line.
  EXPECT_EQ(FakePrograms::wait_for(args), "https://example.com/a b;$(touch x)\n");
}

TEST_F(ServiceTest, OpenUrlReportsAProgramThatCannotStart) {
  start();
  const std::string user = sign_in("13900000001", "user");
  // With only an empty program directory in place, the launcher cannot be started, and the route
  // must answer 500.
  FakePrograms nothing(temp_.path() / "empty-bin", /*only_these=*/true);
  Reply r = post("/api/open-url", user, R"({"url": "http://example.com"})");
  EXPECT_EQ(r.status, 500);
  // rfind(prefix, 0) == 0 checks that the error starts with the failure prefix. The rest is the
  // system's own message, which varies.
  EXPECT_EQ(r.json().value("error", "").rfind("打开失败：", 0), 0u) << r.body;
}

// ScopedOs makes the service behave as the named system whatever the host is, so each branch can
// be checked on one machine.
TEST_F(ServiceTest, FullDiskAccessSettingsOpenOnlyOnMacOS) {
  start();
  const std::string user = sign_in("13900000001", "user");
  FakePrograms programs(temp_.path() / "bin");
  const fs::path args = programs.add_recorder("open");
  for (platform::Os os : {platform::Os::Windows, platform::Os::Linux}) {
    platform::ScopedOs scoped(os);
    Reply r = post("/api/open-fda-settings", user);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json().value("error", ""), "仅 macOS 需要此设置");
  }
  {
    platform::ScopedOs mac(platform::Os::MacOS);
    Reply r = post("/api/open-fda-settings", user);
    EXPECT_EQ(r.status, 200);
    // On macOS the settings pane is opened by passing this URL to open as its only argument.
    EXPECT_EQ(FakePrograms::wait_for(args),
              "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFilesystem\n");
    // This stays inside the macOS scope: a second FakePrograms with only an empty directory leaves
    // open unavailable, so the same route fails with 500.
    FakePrograms nothing(temp_.path() / "empty-bin", /*only_these=*/true);
    Reply failed = post("/api/open-fda-settings", user);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.json().value("error", "").rfind("打开设置失败：", 0), 0u);
  }
}

// Launch at login.

class StartupTest : public ServiceTest {
 protected:
  // Fixed executable and app paths keep the expected arguments predictable. Setting packaged to
  // false adds the app, host and port arguments. The run registry is swapped for an in-memory fake
  // so the Windows branch writes nothing real. The scoped objects are held as members so they stay
  // in force for the whole test.
  void SetUp() override {
    ServiceTest::SetUp();
    platform::StartupContext context;
    context.home = temp_.path() / "home";
    context.data_dir = temp_.path() / "data";
    context.app_dir = "/opt/Kelo";
    context.executable = "/opt/Kelo/kelo";
    context.packaged = false;
    context_ = std::make_unique<platform::ScopedStartupContext>(context);
    registry_ = std::make_shared<platform::FakeRunRegistry>();
    scoped_registry_ = std::make_unique<platform::ScopedRunRegistry>(registry_);
  }
  // This is where the service is expected to write the launch agent under the fake home. The file
  // name must match the label the service reports.
  fs::path agent() const { return temp_.path() / "home" / "Library" / "LaunchAgents" / "com.tarnwell.kelo2.plist"; }

  std::unique_ptr<platform::ScopedStartupContext> context_;
  // The registry is shared with the scoped installer so that tests can read it and script read or
  // write failures after installing it.
  std::shared_ptr<platform::FakeRunRegistry> registry_;
  std::unique_ptr<platform::ScopedRunRegistry> scoped_registry_;
};

TEST_F(StartupTest, LinuxIsReportedAsUnsupported) {
  start();
  const std::string user = sign_in("13900000001", "user");
  // The system is switched after start(), so the running service picks it up per request.
  platform::ScopedOs linux_os(platform::Os::Linux);
  EXPECT_EQ(get("/api/startup").status, 401);
  EXPECT_EQ(get("/api/startup", user).json(), Json({{"supported", false},
                                                     {"enabled", false},
                                                     {"platform", "linux"},
                                                     {"message", "当前系统暂不支持自动配置开机启动"}}));
  Reply r = post("/api/startup", user, R"({"enabled": true})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json().value("error", ""), "当前系统暂不支持自动配置开机启动");
  // A malformed body is still a 400.
  EXPECT_EQ(post("/api/startup", user, "{x").status, 400);
}

TEST_F(StartupTest, MacOSWritesTheLaunchAgentForTheBoundAddress) {
  start(true, "0.0.0.0");
  const std::string user = sign_in("13900000001", "user");
  platform::ScopedOs mac(platform::Os::MacOS);
  const std::vector<std::string> expected_args{"/opt/Kelo/kelo", "app", "--host", "0.0.0.0", "--port", std::to_string(port_)};

  // Disabling when nothing is installed still succeeds and reports the disabled message.
  Json off = post("/api/startup", user, "{}").json();  // nothing set yet
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["message"], "已关闭开机启动");

  // The second enable must overwrite the agent, not add another.
  for (int round = 0; round < 2; ++round) {  // enabling twice leaves one entry
    Reply r = post("/api/startup", user, R"({"enabled": true})");
    ASSERT_EQ(r.status, 200) << r.body;
    Json status = r.json();
    EXPECT_EQ(status["supported"], true);
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["platform"], "darwin");
    EXPECT_EQ(status["label"], "com.tarnwell.kelo2");
    EXPECT_EQ(status["path"], agent().string());
    EXPECT_EQ(status["program_arguments"], Json(expected_args));
    EXPECT_EQ(status["message"], "已启用开机启动，下次登录 Mac 后自动打开");
  }
  // Exactly one file sits in LaunchAgents after two enables.
  EXPECT_EQ(std::distance(fs::directory_iterator(agent().parent_path()), fs::directory_iterator()), 1);
  const std::string plist = read_file(agent());
  // The pieces include tab indentation, so the plist layout itself is fixed. The service is
  // started at login, not kept alive, and the working directory is the app directory.
  for (const char* piece : {"<key>Label</key>\n\t<string>com.tarnwell.kelo2</string>", "<key>RunAtLoad</key>\n\t<true/>",
                            "<key>KeepAlive</key>\n\t<false/>", "<string>/opt/Kelo</string>"})
    EXPECT_NE(plist.find(piece), std::string::npos) << piece;
  // Launch errors go to a log file inside the data directory.
  EXPECT_NE(plist.find((temp_.path() / "data" / "startup-error.log").string()), std::string::npos);
  // The keys are written in a fixed order.
  EXPECT_LT(plist.find("<key>Label</key>"), plist.find("<key>ProgramArguments</key>"));
  EXPECT_LT(plist.find("<key>WorkingDirectory</key>"), plist.find("<key>StandardOutPath</key>"));

  // The update is logged together with the agent path it wrote.
  Json log = read_runtime_logs(1)["entries"][0];
  EXPECT_EQ(log["event"], "startup_updated");
  EXPECT_EQ(log["enabled"], true);
  EXPECT_EQ(log["launch_agent"], agent().string());

  // The stored arguments are reported, not the computed ones.
  write_file_atomic(agent(), platform::startup_agent_plist({"/Applications/Kelo.app/Contents/MacOS/Kelo"}));
  // Reading reports the arguments parsed from the agent file on disk, not the arguments the
  // service would compute now.
  EXPECT_EQ(get("/api/startup", user).json()["program_arguments"], Json({"/Applications/Kelo.app/Contents/MacOS/Kelo"}));

  // An agent that cannot be read is still an entry.
  write_file_atomic(agent(), "<plist><dict><key>Label</key>");
  // A truncated plist still counts as enabled because the file exists. The arguments then fall
  // back to the computed ones.
  Json broken = get("/api/startup", user).json();
  EXPECT_EQ(broken["enabled"], true);
  EXPECT_EQ(broken["message"], "开机启动配置存在，但读取内容失败");
  EXPECT_EQ(broken["program_arguments"], Json(expected_args));

  Json disabled = post("/api/startup", user, R"({"enabled": false})").json();
  EXPECT_EQ(disabled["enabled"], false);
  EXPECT_EQ(disabled["message"], "已关闭开机启动");
  // Disabling deletes the agent file.
  EXPECT_FALSE(fs::exists(agent()));
}

// On Windows, the command line is kept as the value named Kelo under the current user's Run key.
TEST_F(StartupTest, WindowsKeepsTheCommandLineInTheRunValue) {
  start();
  const std::string user = sign_in("13900000001", "user");
  platform::ScopedOs windows(platform::Os::Windows);
  const std::string path = R"(HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run\Kelo)";
  const std::string line = "/opt/Kelo/kelo app --host 127.0.0.1 --port " + std::to_string(port_);

  Json status = get("/api/startup", user).json();
  EXPECT_EQ(status, Json({{"supported", true},
                          {"enabled", false},
                          {"platform", "win32"},
                          {"path", path},
                          {"command_line", line},
                          {"program_arguments", {"/opt/Kelo/kelo", "app", "--host", "127.0.0.1", "--port", std::to_string(port_)}}}));

  // 1 is truthy and enables the entry like true does.
  Json on = post("/api/startup", user, R"({"enabled": 1})").json();
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(on["message"], "已启用开机启动，下次登录 Windows 后自动打开");
  EXPECT_EQ(registry_->values(), (std::map<std::string, std::string>{{"Kelo", line}}));

  // A value of spaces only is reported as disabled, but its raw text is still shown.
  registry_->set("Kelo", "   ");
  Json blank = get("/api/startup", user).json();
  EXPECT_EQ(blank["enabled"], false);
  EXPECT_EQ(blank["command_line"], "   ");

  // A failed read reports disabled, with the read-failure message, rather than an HTTP error.
  registry_->fail_reads("拒绝访问。");
  Json unreadable = get("/api/startup", user).json();
  EXPECT_EQ(unreadable["enabled"], false);
  EXPECT_EQ(unreadable["message"], "开机启动配置存在，但读取内容失败");
  registry_->fail_reads("");

  // The registry's own error text becomes the 400 error.
  registry_->fail_writes("拒绝访问。");
  Reply refused = post("/api/startup", user, R"({"enabled": true})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["error"], "拒绝访问。");
  registry_->fail_writes("");

  // The second disable finds no value and still reports success.
  for (int round = 0; round < 2; ++round) {  // disabling what is gone is no error
    Json off = post("/api/startup", user, R"({"enabled": false})").json();
    EXPECT_EQ(off["enabled"], false);
    EXPECT_EQ(off["message"], "已关闭开机启动");
  }
  // The run key is left empty after the disables.
  EXPECT_TRUE(registry_->values().empty());
}

TEST(StartupArguments, PackagedRunsTheExecutableAlone) {
  TempDir dir;
  platform::StartupContext context;
  context.home = dir.path();
  context.executable = "/Applications/Kelo.app/Contents/MacOS/Kelo";
  context.packaged = true;
  platform::ScopedStartupContext scoped(context);
  // A packaged build runs the executable alone, and host and port are ignored.
  EXPECT_EQ(platform::startup_program_arguments("127.0.0.1", 8768),
            std::vector<std::string>{"/Applications/Kelo.app/Contents/MacOS/Kelo"});
  context.packaged = false;
  context.executable = "/w/build/kelo";
  platform::ScopedStartupContext dev(context);
  EXPECT_EQ(platform::startup_program_arguments("", 8768),
            (std::vector<std::string>{"/w/build/kelo", "app", "--host", "0.0.0.0", "--port", "8768"}));
}

// An argument is quoted when it holds a space or tab, or is empty. Backslashes are doubled only
// where a quote follows them, an embedded quote is escaped, and a trailing backslash is doubled
// only when a closing quote follows it.
TEST(StartupCommandLine, QuotesAsTheMicrosoftRuntimeParses) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{R"(C:\Program Files\Kelo\kelo.exe)", "app"}, R"("C:\Program Files\Kelo\kelo.exe" app)"},
      {{R"(C:\Kelo\kelo.exe)", ""}, R"(C:\Kelo\kelo.exe "")"},
      {{R"(a\\b)", R"(say "hi")"}, R"(a\\b "say \"hi\"")"},
      {{R"(x\"y)"}, R"(x\\\"y)"},
      {{R"(C:\dir with space\)"}, R"("C:\dir with space\\")"},
      {{"tab\there"}, "\"tab\there\""},
      {{R"(trailing\)"}, R"(trailing\)"},
  };
  // Each case pairs an argument list with the exact command line it must produce.
  for (const Case& c : cases) EXPECT_EQ(platform::startup_command_line(c.args), c.line);
}

// The arguments include &, <, > and quotes, which must be escaped, plus non-ASCII text. The second
// document adds an XML declaration, a comment, hex and decimal character references and a
// self-closing empty string.
TEST(StartupPlist, ArgumentsSurviveTheRoundTripAndBrokenFilesAreRefused) {
  const std::vector<std::string> args{"/Apps/K & L <1>/kelo", "app", "--host", "\"q\"", "凯洛"};
  EXPECT_EQ(platform::plist_program_arguments(platform::startup_agent_plist(args)), args);
  EXPECT_EQ(platform::plist_program_arguments(
                "<?xml version=\"1.0\"?><!-- c --><plist version=\"1.0\"><dict><key>ProgramArguments</key>"
                "<array><string>&#x51EF;&#27931;</string><string/></array><key>RunAtLoad</key><true/></dict></plist>"),
            (std::vector<std::string>{"凯洛", ""}));
  // A dict without ProgramArguments is a valid file with no arguments, which is different from a
  // refused file.
  EXPECT_EQ(platform::plist_program_arguments("<plist><dict></dict></plist>"), std::vector<std::string>{});
  // Refused inputs: empty text, non-XML, a key with no value, a root array instead of a dict, an
  // unclosed string, text after the root and an unknown entity.
  for (const char* bad : {"", "not xml", "<plist><dict><key>A</key></dict></plist>", "<plist><array></array></plist>",
                          "<plist><dict><key>A</key><string>x</dict></plist>", "<plist><dict/></plist> trailing",
                          "<plist><dict><key>A</key><string>&bogus;</string></dict></plist>"})
    EXPECT_FALSE(platform::plist_program_arguments(bad)) << bad;
}

}  // namespace kelo::service_test

// Cloud account mode over real servers: a local service forwarding to a stand-in central
// service (answers scripted per path), over HTTP and HTTPS, and two real instances of the
// system, one forwarding to the other.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "accounts/clock.h"
#include "accounts/cloud.h"
#include "fake_central.h"
#include "platform/process.h"
#include "service_fixture.h"

namespace kelo::service_test {

namespace {

constexpr double T0 = 1800000000.0;
constexpr double HOUR = 3600.0;

CannedReply authenticated_as(const std::string& phone, const std::string& role = "user") {
  return CannedReply{200, Json{{"authenticated", true}, {"user", {{"phone", phone}, {"role", role}, {"provider", ""}}}}.dump()};
}

class CloudTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    now_ = T0;
    accounts::set_accounts_clock_for_tests([this] { return now_.load(); });
    accounts::cloud_cache_clear();
  }
  void TearDown() override {
    ServiceTest::TearDown();
    accounts::set_accounts_clock_for_tests({});
    accounts::set_cloud_ca_file_for_tests("");
    accounts::cloud_cache_clear();
    cloud_settings_.reset();
  }
  void use_central(const std::string& address) {
    cloud_settings_.reset();  // restore first, so scopes nest
    Settings s = settings();
    s.cloud_url = address;
    cloud_settings_ = std::make_unique<ScopedSettings>(s);
  }
  // A request with the Cookie header exactly as given.
  Reply raw(const std::string& method, const std::string& target, const std::string& cookie_header,
            const std::string& body = "", const std::string& type = "application/json") {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(20, 0);
    httplib::Headers headers;
    if (!cookie_header.empty()) headers.emplace("Cookie", cookie_header);
    httplib::Result res = method == "GET" ? client.Get(target, headers) : client.Post(target, headers, body, type);
    Reply r;
    if (!res) return r;
    r.status = res->status;
    r.body = res->body;
    r.headers = res->headers;
    return r;
  }
  void set_now(double t) { now_ = t; }

  std::atomic<double> now_{T0};
  std::unique_ptr<ScopedSettings> cloud_settings_;
};

// A loopback port bound for the test's lifetime but never listening: connections to it are
// refused at once, and nothing else can take the port over while the test runs.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 protected:
  int fd_;
  int port_ = 0;
};

// A loopback port that takes connections (the kernel completes them from the backlog) but
// never reads or answers: a central service that has stopped responding.
class SilentPort : public RefusingPort {
 public:
  SilentPort() {
    if (fd_ >= 0) ::listen(fd_, 16);
  }
};

}  // namespace

TEST_F(CloudTest, AccountRoutesGoToTheCentralServiceWithTheCookieBothWays) {
  FakeCentral central;
  CannedReply login{200, R"({"ok":true,"user":{"phone":"13900000001","role":"user","provider":""}})"};
  login.headers.emplace("Set-Cookie", "kelo_session=central-token; Path=/; HttpOnly; SameSite=Lax");
  login.headers.emplace("X-Central-Only", "1");
  central.set_reply("/acct/api/login", login);
  central.set_handler("/acct/api/auth-status", [](const SeenRequest& r) {
    return r.header("Cookie") == "kelo_session=tok-a" ? authenticated_as("13900000001") : CannedReply{200, R"({"authenticated":false})"};
  });
  central.start();
  use_central("http://127.0.0.1:" + std::to_string(central.port()) + "/acct/");
  start();
  ASSERT_TRUE(accounts::cloud_mode_enabled());

  // A local route's gate asks the central service once, then uses the answer for a minute.
  EXPECT_NE(get("/api/stats", "tok-a").status, 401);
  EXPECT_NE(get("/api/stats", "tok-a").status, 401);
  EXPECT_EQ(central.count("/acct/api/auth-status"), 1u);

  const std::string body = R"({"method":"password","phone":"13900000001","password":"秘密-pw"})";
  Reply r = raw("POST", "/api/login?from=wechat-qr&x=%E4%B8%AD", "theme=dark; kelo_session=old", body,
                "application/json; charset=utf-8");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, login.body);
  EXPECT_EQ(r.header("Set-Cookie"), "kelo_session=central-token; Path=/; HttpOnly; SameSite=Lax");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("X-Central-Only"), "");
  std::vector<SeenRequest> seen = central.seen();
  const SeenRequest& forwarded = seen.back();
  EXPECT_EQ(forwarded.method, "POST");
  EXPECT_EQ(forwarded.target, "/acct/api/login?from=wechat-qr&x=%E4%B8%AD");
  EXPECT_EQ(forwarded.body, body);
  EXPECT_EQ(forwarded.header("Cookie"), "theme=dark; kelo_session=old");
  EXPECT_EQ(forwarded.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(fs::exists(accounts::users_path())) << "nothing of the forwarded sign-in is kept locally";

  // The Set-Cookie emptied the auth cache: the next gate asks again.
  EXPECT_NE(get("/api/stats", "tok-a").status, 401);
  EXPECT_EQ(central.count("/acct/api/auth-status"), 2u);
  EXPECT_EQ(get("/api/stats", "tok-b").status, 401);
  EXPECT_EQ(get("/api/stats").status, 401);

  // GET routes go too, without a body; every forwarded path, even with a local meaning.
  for (const char* path : {"/api/users", "/api/tutorial", "/api/feedback", "/api/auth-status", "/api/login-qr"}) {
    central.set_reply(std::string("/acct") + path, CannedReply{200, R"({"from":"central"})"});
    Reply g = get(path, "tok-a");
    EXPECT_EQ(g.body, R"({"from":"central"})") << path;
    EXPECT_EQ(central.seen().back().method, "GET") << path;
    EXPECT_EQ(central.seen().back().body, "") << path;
  }
  for (const char* path : {"/api/logout", "/api/reset-password", "/api/change-password", "/api/profile",
                           "/api/account-delete", "/api/user-update", "/api/feedback-reply"}) {
    central.set_reply(std::string("/acct") + path, CannedReply{200, R"({"ok":"central"})"});
    EXPECT_EQ(post(path, "", "{}").body, R"({"ok":"central"})") << path;
  }
}

TEST_F(CloudTest, CentralStatusesAndContentTypesAreMappedForTheBrowser) {
  FakeCentral central;
  central.start();
  use_central("http://127.0.0.1:" + std::to_string(central.port()));
  start();
  struct Case {
    int central_status;
    std::string content_type;
    int status;
    std::string expected_type;
  };
  const Case cases[] = {
      {200, "text/html; charset=utf-8", 200, "text/html; charset=utf-8"},
      {401, "text/plain", 401, "text/plain"},
      {418, "application/json", 418, "application/json"},
      {299, "application/json", 200, "application/json"},
      {250, "application/json", 200, "application/json"},
      {599, "application/json", 502, "application/json"},
      {309, "application/json", 502, "application/json"},
      {503, "application/json", 503, "application/json"},
  };
  for (const Case& c : cases) {
    central.set_reply("/api/users", CannedReply{c.central_status, "body-" + std::to_string(c.central_status), c.content_type});
    Reply r = get("/api/users", "tok");
    EXPECT_EQ(r.status, c.status) << c.central_status;
    EXPECT_EQ(r.body, "body-" + std::to_string(c.central_status)) << "the body always arrives unchanged";
    EXPECT_EQ(r.header("Content-Type"), c.expected_type) << c.central_status;
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
  }
}

TEST_F(CloudTest, UnreachableCentralServiceAnswers503AndSignsNobodyIn) {
  RefusingPort refusing;
  ASSERT_GT(refusing.port(), 0);
  use_central("http://127.0.0.1:" + std::to_string(refusing.port()));
  start();
  for (const char* method : {"POST", "GET"}) {
    Reply r = raw(method, "/api/login", "kelo_session=t", "{}");
    EXPECT_EQ(r.status, 503) << method;
    EXPECT_EQ(r.json(), (Json{{"error", "连不上账号服务器,请检查网络后重试"}, {"code", "cloud_unreachable"}}));
  }
  Reply gated = get("/api/stats", "t");
  EXPECT_EQ(gated.status, 401);
  EXPECT_EQ(gated.json()["error"], "请先登录");
  EXPECT_EQ(accounts::cloud_auth_info("t"), (Json{{"authenticated", false}, {"_cloud_down", true}}));

  // An address that is not http(s) is no central service either.
  use_central("ftp://127.0.0.1:21");
  EXPECT_EQ(post("/api/login", "", "{}").status, 503);
}

// A central service that takes the connection and then says nothing: the request gives up
// after the central time-out instead of holding the browser (and its thread) for ever.
TEST_F(CloudTest, SilentCentralServiceAnswers503AfterTheTimeOut) {
  SilentPort silent;
  ASSERT_GT(silent.port(), 0);
  use_central("http://127.0.0.1:" + std::to_string(silent.port()));
  start();
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(4 * accounts::CLOUD_HTTP_TIMEOUT_SECONDS, 0);
  httplib::Result r = client.Post("/api/login", R"({"method":"password"})", "application/json");
  ASSERT_TRUE(r) << "no answer at all: " << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(parse_json(r->body)["code"], "cloud_unreachable");
}

TEST_F(CloudTest, AuthAnswersAreReusedForAMinuteAndTrustedForTwelveHoursOfOutage) {
  FakeCentral central;
  std::atomic<int> mode{0};  // 0: JSON answers, 1: an HTML error page
  central.set_handler("/api/auth-status", [&](const SeenRequest& r) {
    if (mode == 1) return CannedReply{502, "<html>bad gateway</html>", "text/html"};
    std::string cookie = r.header("Cookie");
    if (cookie == "kelo_session=early" || cookie == "kelo_session=late") return authenticated_as("13900000001");
    if (cookie == "kelo_session=list") return CannedReply{200, "[1,2]"};
    if (cookie == "kelo_session=empty") return CannedReply{200, ""};
    return CannedReply{200, R"({"authenticated":false})"};
  });
  central.start();
  use_central("http://127.0.0.1:" + std::to_string(central.port()));
  start();

  set_now(T0);
  EXPECT_NE(get("/api/stats", "early").status, 401);
  set_now(T0 + 30);
  EXPECT_NE(get("/api/stats", "early").status, 401);
  EXPECT_EQ(central.count("/api/auth-status"), 1u) << "30 seconds apart: one central request";
  set_now(T0 + 61);
  EXPECT_NE(get("/api/stats", "early").status, 401);
  EXPECT_EQ(central.count("/api/auth-status"), 2u) << "61 seconds apart: two";
  set_now(T0 + 2 * HOUR);
  EXPECT_NE(get("/api/stats", "late").status, 401);

  EXPECT_EQ(accounts::cloud_auth_info("list"), (Json{{"authenticated", false}}));
  EXPECT_EQ(accounts::cloud_auth_info("empty"), Json::object());
  EXPECT_EQ(accounts::cloud_auth_info(""), (Json{{"authenticated", false}}));
  EXPECT_EQ(get("/api/stats", "nobody").status, 401);

  // An HTML error page is no answer: the cached ones carry on, marked degraded.
  mode = 1;
  set_now(T0 + 61 + 11 * HOUR);
  EXPECT_NE(get("/api/stats", "early").status, 401);
  EXPECT_EQ(accounts::cloud_auth_info("early")["_degraded"], true);
  EXPECT_EQ(get("/api/stats", "never-seen").status, 401);

  // The service goes away altogether.
  central.stop();
  set_now(T0 + 61 + 13 * HOUR);
  EXPECT_EQ(get("/api/stats", "early").status, 401) << "confirmed 13 hours ago";
  EXPECT_NE(get("/api/stats", "late").status, 401) << "confirmed 11 hours and a minute ago";
  EXPECT_EQ(accounts::cloud_auth_info("late")["authenticated"], true);
  EXPECT_EQ(post("/api/login", "", "{}").json()["code"], "cloud_unreachable");
}

TEST_F(CloudTest, HttpsCentralServiceMustProveWhoItIs) {
  fs::path dir = temp_.path() / "tls";
  fs::create_directories(dir);
  auto make_cert = [&](const std::string& name, const std::string& san) {
    platform::ProcessResult r = platform::run_process(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + name, "-addext",
         "subjectAltName=" + san, "-keyout", (dir / (name + ".key")).string(), "-out", (dir / (name + ".crt")).string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  make_cert("loopback", "IP:127.0.0.1");
  make_cert("elsewhere", "DNS:accounts.elsewhere.example");

  for (const std::string name : {"loopback", "elsewhere"}) {
    FakeCentral central((dir / (name + ".crt")).string(), (dir / (name + ".key")).string());
    ASSERT_TRUE(central.valid());
    central.set_reply("/api/login", CannedReply{200, R"({"ok":true})"});
    central.start();
    use_central("https://127.0.0.1:" + std::to_string(central.port()));
    start();

    // Signed by nobody the system trusts: the cookie never leaves.
    accounts::set_cloud_ca_file_for_tests("");
    EXPECT_EQ(raw("POST", "/api/login", "kelo_session=secret", "{}").status, 503) << name;
    EXPECT_EQ(central.seen().size(), 0u) << name;

    // Trusted: only the certificate for this address is accepted.
    accounts::set_cloud_ca_file_for_tests((dir / (name + ".crt")).string());
    Reply r = raw("POST", "/api/login", "kelo_session=secret", "{}");
    if (name == "loopback") {
      EXPECT_EQ(r.status, 200) << r.body;
      ASSERT_EQ(central.seen().size(), 1u);
      EXPECT_EQ(central.seen()[0].header("Cookie"), "kelo_session=secret");
    } else {
      EXPECT_EQ(r.status, 503) << "a certificate for another name";
      EXPECT_EQ(central.seen().size(), 0u);
    }
    stop();
    central.stop();
  }
}

// ---------------------------------------------------------------------------------------
// Two real instances: this process forwards to a `kelo serve` child with its own data.

namespace {

class CentralProcess {
 public:
  CentralProcess(fs::path data_dir, int port) : data_dir_(std::move(data_dir)), port_(port) {}
  ~CentralProcess() { stop(); }

  void start() {
    fs::create_directories(data_dir_);
    std::string log = (data_dir_ / "central-console.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      std::string env_data = "KELO_DATA_DIR=" + data_dir_.string();
      std::string env_path = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
      std::string env_home = std::string("HOME=") + (std::getenv("HOME") ? std::getenv("HOME") : "/tmp");
      const char* envp[] = {env_data.c_str(), env_path.c_str(), env_home.c_str(), "AUTO_INDEX_INTERVAL_SECONDS=0",
                            "KELO_ADMIN_PHONE=13800000000", "KELO_ADMIN_PASSWORD=123456", nullptr};
      std::string port = std::to_string(port_);
      const char* argv[] = {KELO_BINARY, "serve", "--host", "127.0.0.1", "--port", port.c_str(), nullptr};
      ::execve(KELO_BINARY, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
      ::_exit(127);
    }
    for (int i = 0; i < 1000 && !service::_server_alive("127.0.0.1", port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  int port() const { return port_; }
  // What the instance printed (its start-up summary, or a sanitizer's report if it died).
  std::string console() const {
    std::error_code ec;
    fs::path log = data_dir_ / "central-console.log";
    return fs::exists(log, ec) ? "central instance console:\n" + read_file(log) : "no console output";
  }
  // Whether the child is still running (false once it has exited or died).
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }

 private:
  fs::path data_dir_;
  int port_;
  pid_t pid_ = -1;
};

std::string cookie_token(const std::string& set_cookie) {
  const std::string prefix = "kelo_session=";
  if (set_cookie.rfind(prefix, 0) != 0) return "";
  return set_cookie.substr(prefix.size(), set_cookie.find(';') - prefix.size());
}

}  // namespace

TEST_F(CloudTest, TwoInstancesOneForwardingToTheOther) {
  const std::string user = "13900000001";
  fs::path central_dir = temp_.path() / "central-data";
  fs::create_directories(central_dir);
  Json store = {{"users",
                 {{user,
                   {{"phone", user},
                    {"role", "user"},
                    {"created_at", 1700000000},
                    {"login_methods", {"password"}},
                    {"password_hash", accounts::password_hash("user-pass1")}}}}}};
  write_file_atomic(central_dir / "users.json", dump_json_pretty(store));
  int central_port = service::_find_available_port("127.0.0.1", 30000 + (::getpid() % 20000));
  CentralProcess central(central_dir, central_port);
  central.start();
  ASSERT_TRUE(service::_server_alive("127.0.0.1", central_port)) << central.console();
  use_central("http://127.0.0.1:" + std::to_string(central_port));
  start();

  // Sign-in through the forwarding instance: the central service's cookie comes through.
  Reply login = post("/api/login", "", Json{{"method", "password"}, {"phone", user}, {"password", "user-pass1"}}.dump());
  ASSERT_EQ(login.status, 200) << login.body << "\n" << central.console();
  std::string set_cookie = login.header("Set-Cookie");
  std::string token = cookie_token(set_cookie);
  ASSERT_EQ(token.size(), 43u) << set_cookie;
  EXPECT_EQ(set_cookie, "kelo_session=" + token + "; Path=/; HttpOnly; SameSite=Lax");
  EXPECT_EQ(login.header("Cache-Control"), "no-store");
  EXPECT_EQ(accounts::session_count_for_tests(), 0u) << "sessions live in the central instance";
  EXPECT_FALSE(fs::exists(accounts::users_path()));
  Reply wrong = post("/api/login", "", Json{{"method", "password"}, {"phone", user}, {"password", "nope-nope"}}.dump());
  EXPECT_EQ(wrong.status, 401) << wrong.body;
  EXPECT_EQ(wrong.header("Set-Cookie"), "");

  // Local routes behind the central sign-in.
  Reply stats = get("/api/stats", token);
  EXPECT_EQ(stats.status, 200) << stats.body;
  EXPECT_EQ(get("/api/stats").status, 401);
  EXPECT_EQ(get("/api/stats", "forged-token").status, 401);
  Reply who = get("/api/auth-status", token);
  EXPECT_EQ(who.json()["authenticated"], true) << who.body;
  EXPECT_EQ(who.json()["user"]["phone"], user);

  // Forwarded administration: the administrator's first sign-in, the forced password
  // change, then the account list and an update, all kept by the central instance.
  Reply admin_login = post("/api/login", "", R"({"method":"admin","phone":"13800000000","password":"123456"})");
  ASSERT_EQ(admin_login.status, 200) << admin_login.body;
  EXPECT_EQ(admin_login.json()["must_change_password"], true);
  std::string admin = cookie_token(admin_login.header("Set-Cookie"));
  EXPECT_EQ(get("/api/users", admin).json()["code"], "must_change_password");
  ASSERT_EQ(post("/api/change-password", admin, R"({"old_password":"123456","new_password":"admin-pass9"})").status, 200);
  Reply users = get("/api/users", admin);
  ASSERT_EQ(users.status, 200) << users.body;
  ASSERT_EQ(users.json()["users"].size(), 2u) << users.body;
  EXPECT_EQ(get("/api/users", token).status, 403);
  ASSERT_EQ(post("/api/user-update", admin, Json{{"key", user}, {"action", "set_relation"}, {"relation", "vip"}}.dump()).status,
            200);
  EXPECT_EQ(parse_json(read_file(central_dir / "users.json"))["users"][user]["relation"], "vip");
  EXPECT_EQ(get("/api/admin-activity", admin).status, 200) << "the activity feed stays local, behind the central gate";
  EXPECT_EQ(get("/api/admin-activity", token).status, 403);

  // Disabling through the forwarding instance: once the minute of reuse has passed, the
  // user's next local request is refused.
  ASSERT_EQ(post("/api/user-update", admin, Json{{"key", user}, {"action", "disable"}}.dump()).status, 200);
  EXPECT_EQ(get("/api/stats", token).status, 200) << "within the minute the cached answer stands";
  set_now(T0 + 61);
  EXPECT_EQ(get("/api/stats", token).status, 401);

  // The central instance stops: within 12 hours of the last confirmation the administrator
  // keeps working on local routes; forwarded routes answer 503; past 12 hours, 401.
  EXPECT_EQ(get("/api/stats", admin).status, 200);  // confirmed at T0 + 61
  ASSERT_TRUE(central.running()) << central.console();
  central.stop();
  set_now(T0 + 61 + 11 * HOUR);
  EXPECT_EQ(get("/api/stats", admin).status, 200) << "confirmed 11 hours ago";
  EXPECT_EQ(accounts::cloud_auth_info(admin)["_degraded"], true);
  EXPECT_EQ(get("/api/stats", token).status, 401) << "a refusal is cached like any answer";
  Reply down = get("/api/users", admin);
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.json()["code"], "cloud_unreachable");
  EXPECT_EQ(post("/api/login", "", R"({"method":"admin","phone":"13800000000","password":"admin-pass9"})").status, 503);
  set_now(T0 + 61 + 13 * HOUR);
  EXPECT_EQ(get("/api/stats", admin).status, 401) << "confirmed 13 hours ago";

  // Its restart brings everybody back as it left them: sessions and accounts survive in its
  // data directory, the disabled account stays refused.
  central.start();
  ASSERT_TRUE(service::_server_alive("127.0.0.1", central_port)) << central.console();
  EXPECT_EQ(get("/api/stats", admin).status, 200);
  EXPECT_EQ(get("/api/users", admin).status, 200);
  EXPECT_EQ(get("/api/stats", token).status, 401);
  Reply disabled_login = post("/api/login", "", Json{{"method", "password"}, {"phone", user}, {"password", "user-pass1"}}.dump());
  EXPECT_EQ(disabled_login.status, 403) << disabled_login.body;
  EXPECT_EQ(disabled_login.json()["error"], "该账号已被禁用，请加客服微信");
  EXPECT_EQ(disabled_login.header("Set-Cookie"), "");

  // Signing out through the forwarding instance ends the session everywhere at once: the
  // cleared cookie comes through and empties the cache, so the old token is not reused.
  Reply logout = post("/api/logout", admin, "{}");
  ASSERT_EQ(logout.status, 200) << logout.body;
  EXPECT_EQ(logout.header("Set-Cookie"), "kelo_session=; Path=/; Max-Age=0; SameSite=Lax");
  EXPECT_EQ(get("/api/stats", admin).status, 401);
  EXPECT_TRUE(central.running()) << central.console();
}

}  // namespace kelo::service_test

/*
 * Integration tests for the HTTP service. Most tests use the ServiceTest fixture: start() brings
 * the server up on port_, sign_in() returns session cookies, and get(), post() and request()
 * return a Reply with its status, body, header() and json(). The tests check the access gate of
 * every route, the not-found and header rules, static-file containment, the body-size bound,
 * resilience to broken and queued connections, restart, startup output and port search. Tests
 * without the fixture call helpers directly: the multipart parser, Handler's response and request
 * helpers, the fuzz seed corpora and the detached system opener.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "app/library_config.h"
#include "service/routes.h"
#include "service/static_files.h"
#include "service_fixture.h"

namespace kelo::service_test {

namespace {

// Expected gate for a route: none answers anyone, user needs any signed-in session, and admin also
// needs an admin account whose password has been changed from the default.
enum class Gate { none, user, admin };

// One row of the route table: the HTTP method, the request path, and which gate should refuse
// callers below it.
struct RouteCase {
  const char* method;
  const char* path;
  Gate gate;
};

// Every row of both tables (the cloud-forwarded ones are local while no central service is set).
const RouteCase ROUTES[] = {
    {"GET", "/", Gate::none},
    {"GET", "/admin", Gate::none},
    {"GET", "/admin/", Gate::none},
    {"GET", "/favicon.ico", Gate::none},
    {"GET", "/static/app.css", Gate::none},
    {"GET", "/api/auth-status", Gate::none},
    {"GET", "/api/index-status", Gate::none},
    {"GET", "/api/version", Gate::none},
    {"GET", "/api/login-qr", Gate::none},
    {"GET", "/api/update-check", Gate::none},
    {"GET", "/api/client-prefs", Gate::none},
    {"GET", "/api/users", Gate::admin},
    {"GET", "/api/tutorial", Gate::user},
    {"GET", "/api/feedback", Gate::user},
    {"GET", "/api/startup", Gate::user},
    {"GET", "/api/auto-index", Gate::user},
    {"GET", "/api/stats", Gate::user},
    {"GET", "/api/folders", Gate::user},
    {"GET", "/api/scope-children", Gate::user},
    {"GET", "/api/index-errors", Gate::user},
    {"GET", "/api/runtime-logs", Gate::user},
    {"GET", "/api/admin-activity", Gate::admin},
    {"GET", "/api/diagnostics", Gate::user},
    {"GET", "/api/thumb", Gate::user},
    {"GET", "/api/preview", Gate::user},
    {"GET", "/api/no-such-route", Gate::user},
    {"POST", "/api/login", Gate::none},
    {"POST", "/api/reset-password", Gate::none},
    {"POST", "/api/user-update", Gate::admin},
    {"POST", "/api/startup", Gate::user},
    {"POST", "/api/auto-index", Gate::user},
    {"POST", "/api/client-prefs", Gate::none},
    {"POST", "/api/change-password", Gate::user},
    {"POST", "/api/profile", Gate::user},
    {"POST", "/api/account-delete", Gate::user},
    {"POST", "/api/open-fda-settings", Gate::user},
    {"POST", "/api/open-url", Gate::user},
    {"POST", "/api/tutorial", Gate::admin},
    {"POST", "/api/feedback", Gate::user},
    {"POST", "/api/feedback-reply", Gate::admin},
    {"POST", "/api/search", Gate::user},
    {"POST", "/api/set-root", Gate::user},
    {"POST", "/api/set-roots", Gate::user},
    {"POST", "/api/set-cache-root", Gate::user},
    {"POST", "/api/cache-probe", Gate::user},
    {"POST", "/api/refresh-counts", Gate::user},
    {"POST", "/api/pick-folder", Gate::user},
    {"POST", "/api/open-path", Gate::user},
    {"POST", "/api/ignore-index-error", Gate::user},
    {"POST", "/api/unignore-index-error", Gate::user},
    {"POST", "/api/reindex", Gate::user},
    {"POST", "/api/reindex-new", Gate::user},
    {"POST", "/api/stop-index", Gate::user},
    {"POST", "/api/no-such-route", Gate::user},
    // Last: signing out ends the session the later rows would use.
    {"POST", "/api/logout", Gate::none},
};

// Which gate answered, if any.
std::string gate_answer(const Reply& r) {
  // Maps a reply to the gate that refused it: status 0 is no answer at all, and only a 401 or 403
  // carrying one of the three known error texts or codes counts as a gate. Any other reply,
  // including a handler's own 4xx or 5xx, returns "" and so counts as having passed every gate.
  if (r.status == 0) return "no answer";
  if (r.status != 401 && r.status != 403) return "";
  Json body = r.json();
  std::string error = body.value("error", "");
  if (r.status == 401 && error == "请先登录") return "signed out";
  if (r.status == 403 && error == "需要管理员权限") return "not admin";
  if (r.status == 403 && body.value("code", "") == "must_change_password") return "initial password";
  return "";
}

}  // namespace

// Calls each route four ways (signed out, plain user, admin still on the default password, full
// admin) and checks that each caller is refused only by the gate the row names. Example: an admin
// row must see "signed out", then "not admin", then "initial password", then nothing.
TEST_F(ServiceTest, EveryRoutePassesItsGate) {
  start();
  for (const RouteCase& c : ROUTES) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Fresh accounts for every row: some rows (sign-out, deleting one's account) end them.
    const std::string user = sign_in("13900000001", "user");
    // Accounts are signed in again on every row, so the logout row and the account-delete row
    // cannot leave a later row with a dead cookie.
    const std::string admin = sign_in("13900000002", "admin");
    // This admin keeps the default password, so admin routes must stop it with the
    // must_change_password code and not with the plain not-admin text.
    const std::string initial = sign_in("13900000003", "admin", /*default_password=*/true);
    // Every POST sends "{}" so routes that need a JSON object get past body parsing; the test
    // checks gates, not handler results.
    auto call = [&](const std::string& cookie) {
      return c.method == std::string("GET") ? get(c.path, cookie) : post(c.path, cookie, "{}");
    };
    const std::string out = gate_answer(call(""));
    const std::string as_user = gate_answer(call(user));
    const std::string as_initial = gate_answer(call(initial));
    const std::string as_admin = gate_answer(call(admin));
    // Signed-out callers are refused at user and admin gates alike, and no gate ever refuses the
    // full admin.
    EXPECT_EQ(out, c.gate == Gate::none ? "" : "signed out");
    EXPECT_EQ(as_user, c.gate == Gate::admin ? "not admin" : "");
    EXPECT_EQ(as_initial, c.gate == Gate::admin ? "initial password" : "");
    EXPECT_EQ(as_admin, "");
  }
}

// Unknown paths outside /api get 404 at once, while unknown /api paths first meet the sign-in gate
// (401) and give 404 only with a session. Every reply, whatever its status, must carry the Server
// and Date headers and Cache-Control: no-store.
TEST_F(ServiceTest, UnlistedPathsAnswerNotFoundAfterTheirGate) {
  start();
  const std::string user = sign_in("13900000001", "user");
  struct Case {
    const char* method;
    const char* path;
    bool signed_in;
    int status;
    const char* error;
  };
  // The final row shows that a query string does not stop a path from matching its route:
  // index-status still answers 200 without sign-in.
  const Case cases[] = {
      {"GET", "/nothing-here", false, 404, "Not found"},
      {"GET", "/api/nothing-here", false, 401, "请先登录"},
      {"GET", "/api/nothing-here", true, 404, "Not found"},
      {"POST", "/nothing-here", false, 404, "Not found"},
      {"POST", "/api/nothing-here", false, 401, "请先登录"},
      {"POST", "/api/nothing-here", true, 404, "Not found"},
      {"GET", "/api/index-status?x=1", false, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Only the signed_in rows send the user's cookie, and POSTs here send no body.
    Reply r = c.method == std::string("GET") ? get(c.path, c.signed_in ? user : "")
                                             : post(c.path, c.signed_in ? user : "");
    EXPECT_EQ(r.status, c.status);
    // An empty error text means the row does not check the body.
    if (*c.error) {
      EXPECT_EQ(r.json()["error"], c.error);
    }
    EXPECT_EQ(r.header("Server"), "SharedImageSearch/1.0");
    EXPECT_FALSE(r.header("Date").empty());
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
  }
}

// Builds a symlink inside the web folder that points at a file outside it, then checks that no
// form of escape (plain or percent-encoded "..", a bare directory, an empty name, the symlink, a
// double slash) serves anything but 404.
TEST_F(ServiceTest, StaticFilesStayInsideTheWebFolder) {
  fs::create_directories(temp_.path() / "res" / "web" / "js");
  write_file_atomic(temp_.path() / "secret.txt", "secret");
  fs::create_symlink(temp_.path() / "secret.txt", temp_.path() / "res" / "web" / "link.txt");
  start();
  struct Case {
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"/static/app.css", 200},
      {"/static/../../secret.txt", 404},
      {"/static/%2e%2e/%2e%2e/secret.txt", 404},
      {"/static/..%2f..%2fsecret.txt", 404},
      {"/static/js", 404},
      {"/static/", 404},
      {"/static/link.txt", 404},
      {"/static/missing.css", 404},
      {"/static//etc/passwd", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = get(c.path);
    EXPECT_EQ(r.status, c.status);
    // No reply, whatever its status, may carry the outside file's text.
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
  }
  Reply css = get("/static/app.css");
  EXPECT_EQ(css.body, "body{}");
  EXPECT_EQ(css.header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.header("Cache-Control"), "no-store");
  Reply icon = get("/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.header("Content-Type"), "image/png");
  Reply page = get("/");
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("首页"), std::string::npos);
  // Pages are read afresh for every request.
  write_file_atomic(web_ / "index.html", "<title>新版</title>");
  // Replacing index.html after start changes the next reply, so pages are not cached in memory.
  EXPECT_NE(get("/").body.find("新版"), std::string::npos);
  // A missing page fails like any handler error: 500 with the error text, and a log record.
  fs::remove(web_ / "admin.html");
  // With admin.html removed, /admin gives 500 and the runtime log gains an http_get_error event.
  Reply missing = get("/admin");
  EXPECT_EQ(missing.status, 500);
  EXPECT_NE(read_file(temp_.path() / "data" / "kelo-runtime.log.jsonl").find("\"http_get_error\""), std::string::npos);
}

TEST_F(ServiceTest, OnlyGetAndPostAreServed) {
  start();
  for (const char* method : {"PUT", "DELETE"}) {
    Reply r = request(method, "/api/version");
    EXPECT_EQ(r.status, 501) << method;
  }
}

// With a 4096-byte bound, a declared 8192-byte body gets 413 with a JSON error, and a chunked body
// with no length is held to the same bound.
TEST_F(ServiceTest, BodiesAboveTheBoundAreRefusedBeforeTheyAreRead) {
  Settings s = settings();
  s.max_body_bytes = 4096;
  ScopedSettings bound(s);
  start();
  const std::string user = sign_in("13900000001", "user");
  // Sent as octet-stream so the refusal comes from the size bound and not from JSON parsing.
  Reply big = post("/api/search", user, std::string(8192, 'x'), "application/octet-stream");
  EXPECT_EQ(big.status, 413);
  EXPECT_TRUE(big.json().contains("error"));
  // A body sent in chunks, without a length, meets the same bound.
  httplib::Client client("127.0.0.1", port_);
  httplib::Headers headers = {{"Cookie", "kelo_session=" + user}};
  // The provider returns sixteen 1024-byte chunks and then calls done() at offset 16384, four
  // times the bound.
  auto chunked = client.Post(
      "/api/search", headers,
      [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 16384) {
          sink.done();
          return true;
        }
        std::string chunk(1024, 'y');
        sink.write(chunk.data(), chunk.size());
        return true;
      },
      "application/octet-stream");
  // The server stops reading at the bound and answers 413; the client may see that answer
  // or, having more to send, a reset connection. Either way the route never ran (it would
  // have answered something else) and the server goes on serving.
  if (chunked) {
    // A null result (reset connection) is accepted; only an answer that did arrive must be 413.
    EXPECT_EQ(chunked->status, 413);
  }
  // The server must still answer ordinary requests after refusing the chunked body.
  EXPECT_EQ(get("/api/version").status, 200);
}

// Five clients each announce a 1000-byte body, send only a few bytes and close; the server must
// still answer the next request normally.
TEST_F(ServiceTest, AClientThatHangsUpMidRequestHarmsNoOne) {
  start();
  for (int i = 0; i < 5; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string partial = "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"phone\":";
    // MSG_NOSIGNAL keeps a broken socket from raising SIGPIPE in the test process.
    ASSERT_GT(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), 0);
    ::close(fd);
  }
  Reply r = get("/api/version");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["product"], "Kelo");
}

// Creates the server without calling serve(), fires 40 non-blocking connects at once, and expects
// every one to be fully established within 300 ms from the listen backlog alone.
TEST_F(ServiceTest, ConnectionsQueueWhileTheAcceptLoopIsBusy) {
  // Bound but not yet accepting: the kernel's queue is all a burst of connections has, as
  // when the accept loop waits for a core on a loaded machine.
  ServerOptions options;
  options.host = "127.0.0.1";
  // The search start is offset by the process id, so a pid of 41234 starts the search at 21234.
  options.port = service::_find_available_port("127.0.0.1", 20000 + (::getpid() % 20000));
  options.db_path = (temp_.path() / "data" / "image_index.sqlite3").string();
  // Background work is off so nothing but the accept loop, started later, touches the server.
  options.start_background_work = false;
  server_ = create_server(options);
  port_ = server_->port();
  constexpr int BURST = 40;
  std::vector<int> fds;
  for (int i = 0; i < BURST; ++i) {
    // Non-blocking sockets let connect() return at once, so all 40 attempts are in flight together
    // instead of one at a time.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fds.push_back(fd);
  }
  // A connection the queue had no room for stays half-open until its SYN is sent again a
  // second later; every one that fits is established at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A socket counts as established when SO_ERROR reports no error and getpeername succeeds, which
  // only holds once the handshake has finished.
  int established = 0;
  for (int fd : fds) {
    int error = 0;
    socklen_t length = sizeof error;
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0)
      ++established;
  }
  for (int fd : fds) ::close(fd);
  // Every connection must be established, none left waiting on a retransmitted SYN.
  EXPECT_EQ(established, BURST);
  // Starts the accept loop on its own thread and polls for up to 200 × 10 ms = 2 s until the
  // server answers a probe.
  thread_ = std::thread([s = server_.get()] { s->serve(); });
  for (int i = 0; i < 200 && !service::_server_alive("127.0.0.1", port_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(get("/api/version").status, 200);
}

// Signs in, clears the in-memory sessions between stop() and start(), and expects the same token
// to still work afterwards, so sessions must be reloaded from storage on start.
TEST_F(ServiceTest, SessionsSurviveARestart) {
  start();
  const std::string user = sign_in("13900000001", "user");
  EXPECT_EQ(get("/api/index-errors", user).status, 200);
  stop();
  accounts::clear_sessions_for_tests();  // what a new process starts with
  start();
  EXPECT_EQ(get("/api/index-errors", user).status, 200);
  // An unknown token still gets 401 after the restart.
  EXPECT_EQ(get("/api/index-errors", "not-a-token").status, 401);
}

// Without sign-in, the status reports first that no library folder is selected, and then, once one
// enabled root is saved, that the index is empty and no run is going on.
TEST_F(ServiceTest, StatusAndVersionAnswerWithoutSignIn) {
  // No library yet: the status says so. A library that exists but is not indexed: it says that.
  start();
  EXPECT_EQ(get("/api/index-status").json()["message"], "请至少勾选一个素材库文件夹。");
  stop();
  fs::create_directories(temp_.path() / "library");
  // Roots are saved while the server is stopped, so the next start reads them.
  save_configured_roots({LibraryRoot{(temp_.path() / "library").string(), true}});
  start();
  Reply status = get("/api/index-status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.json()["message"], "索引为空，请点击更新索引");
  EXPECT_EQ(status.json()["running"], false);
  EXPECT_EQ(get("/api/version").json()["product"], "Kelo");
  EXPECT_EQ(get("/api/update-check").status, 200);
}

// Starts the server unquiet with stdout captured and checks the printed summary lines and the
// server_started log event.
TEST_F(ServiceTest, StartUpPrintsItsSummary) {
  Settings s = settings();
  s.auto_index_interval_seconds = 90;
  ScopedSettings interval(s);
  testing::internal::CaptureStdout();
  start(/*quiet=*/false);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("凯洛系统服务已启动\n数据目录：" + (temp_.path() / "data").string() + "\n"), std::string::npos);
  EXPECT_NE(out.find("同事访问："), std::string::npos);
  // The 90-second interval prints as 90 / 60 = 1.5 minutes, and an empty library gives zero
  // enabled roots and zero images.
  EXPECT_NE(out.find("素材库：0 个已启用\n当前索引：0 张\n自动索引：每 1.5 分钟检查新增/修改图片\n"), std::string::npos);
  std::string log = read_file(temp_.path() / "data" / "kelo-runtime.log.jsonl");
  EXPECT_NE(log.find("\"event\":\"server_started\""), std::string::npos);
  // 600 s formats with one decimal place as "10.0", not "10".
  EXPECT_EQ(format_interval_minutes(600), "10.0");
  EXPECT_EQ(format_interval_minutes(90), "1.5");
}

// A second server on a port in use must throw OSError. The service-specific probe must tell this
// service apart from another HTTP server. With 40 consecutive ports held, the port search must
// fail with an error naming the whole range.
TEST_F(ServiceTest, ABusyPortFailsTheStartAndTheSearchForAFreeOneNamesTheRange) {
  start();
  ServerOptions options;
  options.host = "127.0.0.1";
  options.port = port_;
  options.start_background_work = false;
  options.quiet = true;
  EXPECT_THROW(create_server(options), OSError);
  // The service itself answers as this system; a server of another kind does not.
  EXPECT_TRUE(_kelo_server_alive("127.0.0.1", port_));
  // A separate httplib server answers /api/version with another product name, so the generic probe
  // sees it as alive and the service-specific probe does not.
  httplib::Server other;
  other.Get("/api/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"product\":\"Other\"}", "application/json");
  });
  int other_port = other.bind_to_any_port("127.0.0.1");
  std::thread t([&] { other.listen_after_bind(); });
  while (!other.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(_server_alive("127.0.0.1", other_port));
  EXPECT_FALSE(_kelo_server_alive("127.0.0.1", other_port));
  other.stop();
  t.join();
  // All 40 ports of a range taken.
  std::vector<int> held;
  // The start is picked free and offset by pid into 30000–39999, away from the 20000–39999 offsets
  // used above only by chance.
  int first = _find_available_port("127.0.0.1", 30000 + (::getpid() % 10000));
  for (int p = first; p < first + 40; ++p) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(p));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    // The fd is kept even if bind fails, since a port another socket already holds is just as
    // unavailable to the search.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ::listen(fd, 1);
    held.push_back(fd);
  }
  try {
    _find_available_port("127.0.0.1", first);
    ADD_FAILURE() << "no error";
  } catch (const OSError& e) {
    // The message names the first and last ports tried, first and first + 39, for 40 ports in all.
    EXPECT_EQ(std::string(e.what()), "没有找到可用端口：" + std::to_string(first) + "-" + std::to_string(first + 39));
  }
  for (int fd : held) ::close(fd);
}

// Checks that wildcard and empty bind hosts are probed through loopback, that loopback names count
// as local after surrounding spaces are trimmed, and that an address outside loopback does not.
TEST(ServiceNet, ProbeHostsAndLocalClients) {
  EXPECT_EQ(_probe_host("0.0.0.0"), "127.0.0.1");
  EXPECT_EQ(_probe_host(""), "127.0.0.1");
  EXPECT_EQ(_probe_host("192.168.1.9"), "192.168.1.9");
  for (const char* local : {"127.0.0.1", " localhost ", "::1"}) EXPECT_TRUE(is_local_client(local)) << local;
  EXPECT_FALSE(is_local_client("10.255.255.254"));
  std::string lan = get_lan_ip();
  // A machine with no LAN address returns an empty string, and then the check is skipped.
  if (!lan.empty()) {
    EXPECT_TRUE(is_local_client(lan));
  }
}

// The body has five parts: two named "image", one "limit", one with no name, and one
// quoted-printable "note". The parse keeps three entries: the later image replaces the first, and
// the nameless part is dropped.
TEST(Multipart, LaterPartsWinAndEncodingsAreUndone) {
  const std::string type = "multipart/form-data; boundary=XyZ";
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\nfirst\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"limit\"\r\n\r\n20\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"image\"; filename=\"b.jpg\"\r\nContent-Type: image/jpeg\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nc2Vjb25k\r\n"
      "--XyZ\r\nContent-Disposition: form-data; filename=\"nameless\"\r\n\r\nskipped\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\na=3Db=\r\nc\r\n"
      "--XyZ--\r\n";
  FormParts parts = parse_multipart(type, body);
  ASSERT_EQ(parts.size(), 3u);
  // The second image part is base64-encoded; the test expects its decoded bytes, its own filename
  // and its own content type.
  EXPECT_EQ(parts["image"].data, "second");
  EXPECT_EQ(parts["image"].filename, "b.jpg");
  EXPECT_EQ(parts["image"].content_type, "image/jpeg");
  EXPECT_EQ(parts["limit"].data, "20");
  EXPECT_FALSE(parts["limit"].filename.has_value());
  EXPECT_EQ(parts["limit"].content_type, "text/plain");
  // Quoted-printable decoding turns "=3D" into "=" and drops the soft line break "=\r\n", giving
  // "a=bc".
  EXPECT_EQ(parts["note"].data, "a=bc");
  // Not multipart, no boundary, or cut short: nothing, and no crash.
  EXPECT_TRUE(parse_multipart("application/json", body).empty());
  // A multipart type with no boundary parameter yields no parts.
  EXPECT_TRUE(parse_multipart("multipart/form-data", body).empty());
  // Only the first 60 bytes are parsed, so the first part is never closed; the result must be
  // empty.
  EXPECT_TRUE(parse_multipart(type, body.substr(0, 60)).empty());
}

// Without an explicit value, JSON and HTML replies get no-store and images get one day of public
// caching (86400 s); a value the caller passes wins over the default.
TEST(HandlerResponses, CacheControlFollowsTheContentType) {
  struct Case {
    const char* type;
    std::optional<std::string> given;
    const char* expected;
  };
  const Case cases[] = {
      {"application/json; charset=utf-8", std::nullopt, "no-store"},
      {"text/html; charset=utf-8", std::nullopt, "no-store"},
      {"image/jpeg", std::nullopt, "public, max-age=86400"},
      {"image/png", std::string("no-store"), "no-store"},
  };
  for (const Case& c : cases) {
    httplib::Request req;
    httplib::Response res;
    Handler h(req, res);
    // The extra header map must be applied alongside Cache-Control on every case.
    h.send_bytes("x", c.type, 200, c.given, {{"X-One", "1"}});
    EXPECT_EQ(res.get_header_value("Cache-Control"), c.expected) << c.type;
    EXPECT_EQ(res.get_header_value("X-One"), "1");
  }
}

// Feeds read_json_body bodies and Content-Length values and sorts each ValueError into the row's
// outcome by its message. It then checks that session_token takes the first kelo_session cookie
// and splits it only at its first '='.
TEST(HandlerRequests, BodiesAndTheSessionCookie) {
  struct Case {
    const char* body;
    const char* length;
    const char* outcome;  // "object", or the error text
  };
  // An empty body with no length reads as an empty object, a JSON array is refused as not an
  // object, broken JSON fails to parse, and a length of "-2" fails in the int() conversion.
  const Case cases[] = {
      {"", "", "object"},
      {"{\"a\":1}", "7", "object"},
      {"[1]", "3", "JSON 内容必须是对象"},
      {"{bad", "4", "parse"},
      {"{}", "-2", "length"},
  };
  for (const Case& c : cases) {
    httplib::Request req;
    httplib::Response res;
    req.body = c.body;
    // An empty length string means the request carries no Content-Length header.
    if (*c.length) req.set_header("Content-Length", c.length);
    Handler h(req, res);
    std::string outcome;
    try {
      outcome = h.read_json_body().is_object() ? "object" : "other";
    } catch (const ValueError& e) {
      outcome = std::string(e.what()) == "JSON 内容必须是对象" ? e.what()
                : std::string(e.what()).find("int()") != std::string::npos ? "length"
                                                                            : "parse";
    }
    EXPECT_EQ(outcome, c.outcome) << c.body;
  }
  httplib::Request req;
  httplib::Response res;
  // The first kelo_session value is "tok=en", so the second cookie of that name is ignored, and so
  // is the '=' inside the value.
  req.set_header("Cookie", "a=1; kelo_session=tok=en; kelo_session=second");
  EXPECT_EQ(Handler(req, res).session_token(), "tok=en");
}

}  // namespace kelo::service_test

namespace kelo::service_test {

// The fuzzers' minimised inputs, replayed in every test run: what once crashed stays fixed.
TEST(RequestFuzzSeeds, ReplayWithoutFailure) {
  // Seed folders are found relative to the compiled-in test directory; the web root is made
  // canonical so the prefix check below compares resolved paths.
  const fs::path fuzz = fs::path(KELO_TEST_DIR) / ".." / "fuzz";
  const fs::path web_root = fs::canonical(fs::path(KELO_TEST_DIR) / ".." / "web");
  const std::pair<const char*, std::function<void(const std::string&)>> targets[] = {
      {"seeds-multipart",
       [](const std::string& input) {
         // A multipart seed holds the content type on its first line and the body after it; a seed
         // with no newline is a type with an empty body.
         size_t newline = input.find('\n');
         std::string type = input.substr(0, newline);
         std::string body = newline == std::string::npos ? "" : input.substr(newline + 1);
         // No decoded part may be longer than the whole body, since the encodings exercised here
         // only shrink their input.
         for (const auto& [name, part] : parse_multipart(type, body)) EXPECT_LE(part.data.size(), body.size());
       }},
      {"seeds-json_body",
       [](const std::string& input) {
         try {
           // Any JSON seed must either parse and re-serialise or throw ValueError; anything else
           // thrown fails the test.
           dump_json_compact(parse_json(input));
         } catch (const ValueError&) {
         }
       }},
      {"seeds-cookie",
       [](const std::string& input) {
         // An extracted token must never contain ';', and a non-empty one must appear in the input
         // as kelo_session=<token>.
         std::string token = accounts::session_token_from_cookie(input);
         EXPECT_EQ(token.find(';'), std::string::npos);
         if (!token.empty()) EXPECT_NE(input.find("kelo_session=" + token), std::string::npos);
       }},
      {"seeds-static_path",
       [&web_root](const std::string& input) {
         // The seed is URL-decoded as a request path would be, and seeds that decode outside the
         // /static/ prefix are skipped; substr(8) strips those 8 characters.
         std::string path = httplib::detail::decode_url("/static/" + input, false);
         if (!path.starts_with("/static/")) return;
         // Any file that resolves must lie strictly under the web root plus a slash, so a sibling
         // folder whose name merely begins with the root's name fails.
         if (auto target = resolve_static_file(web_root, path.substr(8)))
           EXPECT_TRUE(target->string().starts_with(web_root.string() + "/")) << input;
       }},
  };
  for (const auto& [folder, replay] : targets) {
    // Each seed folder must exist and hold at least two inputs, so an empty or missing corpus
    // fails the test instead of passing with nothing replayed.
    ASSERT_TRUE(fs::is_directory(fuzz / folder)) << folder;
    size_t replayed = 0;
    for (const auto& entry : fs::directory_iterator(fuzz / folder)) {
      replay(read_file(entry.path()));
      ++replayed;
    }
    EXPECT_GE(replayed, 2u) << folder;
  }
}

}  // namespace kelo::service_test

#include "platform/os.h"
#include "platform/process.h"

namespace kelo::service_test {

// Opening a file or an address starts the system's program with the target as one
// argument, no shell between, and does not wait for it.
TEST(OpenWithSystem, StartsTheSystemsProgramWithoutAShell) {
  // Puts fake xdg-open, open and explorer.exe scripts first on PATH, opens one target as each
  // platform, and checks each script received the target intact as a single argument, with no file
  // created by the shell syntax inside it.
  TempDir dir;
  const fs::path log = dir.path() / "args.txt";
  for (const char* program : {"xdg-open", "open", "explorer.exe"}) {
    // Each fake sleeps 0.2 s and then appends $0 and its arguments, each followed by '|', so a
    // caller that waited would be slowed and the log shows how the arguments were split.
    write_file_atomic(dir.path() / program, "#!/bin/sh\nsleep 0.2\nprintf '%s|' \"$0\" \"$@\" >> '" + log.string() + "'\n");
    fs::permissions(dir.path() / program, fs::perms::owner_all);
  }
  const std::string old_path = env_text("PATH");
  setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  // The space, semicolon and command inside the target would split it into several arguments, or
  // run touch, if a shell read it.
  const std::string target = "/tmp/a b; touch pwned";
  for (platform::Os os : {platform::Os::Linux, platform::Os::MacOS, platform::Os::Windows}) {
    platform::ScopedOs scoped(os);
    // An empty string means the launch was started without an error being returned.
    EXPECT_EQ(platform::open_with_system(target), "");
  }
  // A program that is not on PATH must give back non-empty error text.
  EXPECT_NE(platform::launch_detached({"no-such-program-here"}), "");
  setenv("PATH", old_path.c_str(), 1);
  auto separators = [&] {
    // Counts separators written so far; the log may not exist yet while the detached scripts are
    // still sleeping.
    if (!fs::exists(log)) return 0L;
    const std::string text = read_file(log);
    return static_cast<long>(std::count(text.begin(), text.end(), '|'));
  };
  // Waits up to 200 × 20 ms = 4 s for six separators: three programs, each writing $0 and the
  // single target.
  for (int i = 0; i < 200 && separators() < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string args = read_file(log);
  // Each program's path must be followed directly by the whole target, proving it arrived as
  // exactly one argument.
  for (const char* program : {"xdg-open", "open", "explorer.exe"})
    EXPECT_NE(args.find(std::string(program) + "|" + target + "|"), std::string::npos) << args;
  // No file named pwned may exist, so the touch inside the target was never run.
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

}  // namespace kelo::service_test

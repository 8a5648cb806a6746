/*
 * Builds and runs the HTTP service: create_server loads sessions and library state, runs a
 * one-time purge and an index count, sets a start-up status, binds the socket, then starts
 * background work and prints a console summary. HttpServer wraps an httplib server whose
 * pre-routing hook answers unsupported methods, oversized announced bodies and every GET itself,
 * and lets each POST through to one catch-all route that reads the body under a size bound before
 * dispatching. Each connection runs on its own detached thread. serve() blocks on the caller's
 * thread, while stop() may come from another thread, even before serve() starts; three atomic
 * flags settle that order.
 */
#include "service/server.h"

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "accounts/sessions.h"
#include "app/app_state.h"
#include "app/index_jobs.h"
#include "app/library_config.h"
#include "core/data_dir.h"
#include "core/rounding.h"
#include "core/runtime_log.h"
#include "core/settings.h"
#include "index_store/cache_junk.h"
#include "platform/process.h"
#include "search/scopes.h"
#include "search/extended_match.h"
#include "service/handler.h"
#include "service/net.h"
#include "service/routes.h"
#include "support/version.h"

namespace kelo::service {

namespace {

// One detached thread per connection, so a request stuck on a dead network share holds
// up nobody else. Shutdown waits a short while for running requests, then leaves them.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  // Counts the connection before its thread starts, so shutdown() cannot see zero while a
  // just-queued task has yet to run. Each thread holds its own copy of the shared counter, which
  // keeps the counter alive after the queue object is destroyed.
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(counter_->mutex);
      ++counter_->running;
    }
    std::thread([fn = std::move(fn), counter = counter_] {
      fn();
      std::lock_guard<std::mutex> lock(counter->mutex);
      --counter->running;
      counter->idle.notify_all();
    }).detach();
  }
  // Waits at most five seconds for running requests, then returns with any remaining threads still
  // detached and running.
  void shutdown() override {
    std::unique_lock<std::mutex> lock(counter_->mutex);
    counter_->idle.wait_for(lock, std::chrono::seconds(5), [&] { return counter_->running == 0; });
  }

 private:
  struct Counter {
    std::mutex mutex;  // guards running
    std::condition_variable idle;
    int running = 0;
  };
  std::shared_ptr<Counter> counter_ = std::make_shared<Counter>();
};

// The access-log line: `client - - [16/Dec/2026 21:07:16] "GET / HTTP/1.1" 200 -`.
void log_access(const httplib::Request& req, const httplib::Response& res) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Prefers the raw request target, which keeps the query string, and falls back to the path when
  // the target is empty.
  std::string target = req.target.empty() ? req.path : req.target;
  std::fprintf(stderr, "%s - - [%02d/%s/%04d %02d:%02d:%02d] \"%s %s %s\" %d -\n", req.remote_addr.c_str(), tm.tm_mday,
               months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, req.method.c_str(),
               target.c_str(), req.version.c_str(), res.status);
}

// Builds the Date header value in the fixed HTTP date format, always in GMT, from the current
// time.
std::string http_date() {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void send_plain_error(httplib::Response& res, int status, const std::string& message) {
  Json body = Json::object();
  body["error"] = message;
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(dump_json_compact(body), "application/json; charset=utf-8");
}

// Reports the limit in whole megabytes, rounded up: a limit of 10485760 bytes prints 10, and one
// byte more prints 11.
std::string body_too_large_message(size_t limit) {
  return "上传内容过大（上限 " + std::to_string((limit + (1u << 20) - 1) >> 20) + " MB）";
}

class HttpServer : public Server {
 public:
  // Configures the library server and binds the socket. Binding failure is raised from here, so a
  // constructed HttpServer always holds a bound socket that is not yet serving.
  HttpServer(const std::string& host, int port) : host_(host) {
    const size_t limit = static_cast<size_t>(settings().max_body_bytes);
    // The library obtains its task queue through this factory, and the queue runs every connection
    // on its own thread.
    server_.new_task_queue = [] { return new ThreadPerConnection; };
    // Binds IPv4 only.
    server_.set_address_family(AF_INET);
    // Address reuse only: the library's default also shares the port (SO_REUSEPORT), which
    // would let a second instance bind a busy port silently.
    server_.set_socket_options([this](int sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      // Remembers the socket so the constructor can call listen on it again with a longer queue.
      listen_socket_ = sock;
    });
    server_.set_keep_alive_max_count(1);  // one request per connection, as HTTP/1.0 does
    // Bounds bodies that the library reads itself; the catch-all POST route below applies the same
    // limit to streamed bodies.
    server_.set_payload_max_length(limit);
    server_.set_read_timeout(30, 0);
    server_.set_write_timeout(30, 0);
    server_.set_default_headers({{"Server", SERVER_NAME}});
    server_.set_logger(log_access);
    // Runs before routing for every request. Unsupported methods and oversized announced lengths
    // are answered here, and GET requests are dispatched here in full. POST requests only have
    // their content type moved aside, then go on to the catch-all route.
    server_.set_pre_routing_handler([limit](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Date", http_date());
      if (req.method != "GET" && req.method != "POST") {
        send_plain_error(res, 501, "Unsupported method ('" + req.method + "')");
        return httplib::Server::HandlerResponse::Handled;
      }
      // The length is checked before a byte of the body is read.
      const std::string length = req.get_header_value("Content-Length");
      // Only an all-digit length is judged here. More than 18 digits counts as too large without
      // parsing, which keeps stoull away from values beyond its range. Any other form is left to
      // the library.
      if (!length.empty() && length.find_first_not_of("0123456789") == std::string::npos &&
          (length.size() > 18 || std::stoull(length) > limit)) {
        send_plain_error(res, 413, body_too_large_message(limit));
        return httplib::Server::HandlerResponse::Handled;
      }
      auto& mutable_req = const_cast<httplib::Request&>(req);  // the library hands us its own object
      // Any client-sent copy is dropped first, so this header only ever carries the type moved
      // here from Content-Type.
      mutable_req.headers.erase("X-Kelo-Content-Type");
      if (req.method == "POST") {
        // Multipart bodies are parsed by our own parser (bounded, fuzzed, later part wins);
        // hiding their type keeps the library from consuming them first.
        std::string type = req.get_header_value("Content-Type");
        if (!type.empty()) {
          mutable_req.headers.emplace("X-Kelo-Content-Type", type);
          mutable_req.headers.erase("Content-Type");
          mutable_req.headers.emplace("Content-Type", "application/octet-stream");
        }
        return httplib::Server::HandlerResponse::Unhandled;
      }
      Handler h(req, res);
      dispatch(h);
      return httplib::Server::HandlerResponse::Handled;
    });
    // Bodies are streamed in so that one sent in chunks, without a length, meets the same
    // bound as one that announces its length.
    server_.Post(".*", [limit](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& read_content) {
      std::string body;
      bool too_big = false;
      read_content([&](const char* data, size_t n) {
        // Returning false stops the read as soon as the next chunk would pass the limit. With a
        // limit of 100 and chunks of 60 and 50, the read stops at the second chunk and the 60
        // bytes already read are discarded.
        if (body.size() + n > limit) {
          too_big = true;
          return false;
        }
        body.append(data, n);
        return true;
      });
      if (too_big) return send_plain_error(res, 413, body_too_large_message(limit));
      // Handlers read the body from the request, so the collected bytes are placed there before
      // dispatch.
      const_cast<httplib::Request&>(req).body = std::move(body);
      Handler h(req, res);
      dispatch(h);
    });
    server_.set_error_handler(httplib::Server::HandlerWithResponse([limit](const httplib::Request&, httplib::Response& res) {
      // A response that a handler already filled is left as it is; only empty, library-made errors
      // get a JSON body.
      if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
      // A 413 at this point comes from the library's own payload limit.
      if (res.status == 413) send_plain_error(res, 413, body_too_large_message(limit));
      else send_plain_error(res, res.status, res.status == 404 ? "Not found" : "Bad request");
      return httplib::Server::HandlerResponse::Handled;
    }));
    if (!server_.bind_to_port(host.c_str(), port)) {
      int err = errno;
      // errno can be zero when binding failed without a system error; that case is reported as a
      // busy address.
      throw_os_error(err ? err : EADDRINUSE, host + ":" + std::to_string(port));
    }
    // The library listens with a backlog of 5. Every connection carries one request, so
    // browsers and busy colleagues reconnect constantly, and while the accept loop waits for
    // a core a short queue overflows: connections then stall for a second-long SYN
    // retransmission or are reset. Listening again on the bound socket only lengthens the queue.
    if (listen_socket_ >= 0) ::listen(listen_socket_, SOMAXCONN);
    port_ = port;
  }

  // Marks the start before checking for a stop. A later stop() then sees serve_started_ and waits
  // for the loop, or a stop that came first is seen here and the loop never starts.
  void serve() override {
    serve_started_ = true;
    if (!stop_requested_) server_.listen_after_bind();
    serve_done_ = true;
  }
  // The library's stop only works once its loop runs; a stop that comes first (a window
  // closed during start-up) waits briefly for the loop, or for serve() to see the request.
  void stop() override {
    stop_requested_ = true;
    if (!serve_started_) return;
    // Polls in 1 ms steps, up to 5000 of them, until the loop runs or serve() has already returned
    // without listening.
    for (int i = 0; i < 5000 && !serve_done_ && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
  }
  int port() const override { return port_; }
  const std::string& host() const override { return host_; }

 private:
  httplib::Server server_;
  std::string host_;
  int port_ = 0;
  int listen_socket_ = -1;  // the socket bound last, owned by server_
  // Atomic because serve() and stop() run on different threads.
  std::atomic<bool> serve_started_{false}, serve_done_{false}, stop_requested_{false};
};

// Flushes after each line, so the text appears at once even when stdout is a pipe or a file.
void print_line(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

namespace bound_address_detail {
std::mutex g_bound_mutex;  // guards g_bound
// Holds an empty host and port 0 until the first create_server.
std::pair<std::string, int> g_bound{"", 0};
}  // namespace bound_address_detail

void set_bound_address(const std::string& host, int port) {
  std::lock_guard lock(bound_address_detail::g_bound_mutex);
  bound_address_detail::g_bound = {host, port};
}

// Returns a copy taken under the lock.
std::pair<std::string, int> bound_address() {
  std::lock_guard lock(bound_address_detail::g_bound_mutex);
  return bound_address_detail::g_bound;
}

std::string format_interval_minutes(long seconds) {
  char buf[64];
  // 90 s gives "1.5"; 100 s gives "1.7".
  std::snprintf(buf, sizeof buf, "%.1f", round_half_even(static_cast<double>(seconds) / 60.0, 1));
  return buf;
}

std::unique_ptr<Server> create_server(const ServerOptions& options) {
  // The data directory and sessions come first; the state is then built from configuration and
  // installed for the handlers and the cache.
  prepare_data_dir_once();
  accounts::load_sessions();

  // An empty db_path means the default database in the data directory.
  std::string db = options.db_path.empty() ? db_path().string() : options.db_path;
  std::shared_ptr<AppState> state = AppState::from_config(options.root, db);
  install_app_state(state);
  cache::install_cache_state(state);

  std::vector<std::string> enabled = state->get_enabled_root_paths();
  // Purge failures, including an error the purge reports instead of throwing, are logged, and
  // start-up goes on.
  try {
    index_store::PurgeResult purge = index_store::purge_indexed_cache_junk(db, enabled);
    if (!purge.error.empty()) throw RuntimeError(purge.error);
    if (purge.ran) {
      if (!options.quiet)
        print_line("一次性清理误索引的缓存图记录：删除 " + std::to_string(purge.removed) + " 条，已压缩数据库");
      // The purge removed rows, so cached index counts are dropped.
      state->invalidate_index_counts();
    }
  } catch (const std::exception& e) {
    write_exception_log("cache_junk_purge_startup_failed", e);
  }

  long long indexed = 0;
  // A failed count is logged and leaves indexed at 0. When the libraries are reachable, that 0
  // then shows the empty-index status below.
  try {
    indexed = search::count_indexed_roots(db, state->get_enabled_roots());
  } catch (const std::exception& e) {
    write_exception_log("startup_count_failed", e);
  }
  // Unreachable libraries take precedence over the empty-index message.
  if (!indexing::roots_available(state->get_roots())) {
    indexing::mark_root_unavailable(*state, "idle", "system");
  } else if (indexed == 0) {
    Json fields = Json::object();
    fields["running"] = false;
    fields["message"] = "索引为空，请点击更新索引";
    state->set_status(fields);
  }

  // Binding happens here, after state setup and before background work, so a busy port fails
  // before the auto-indexer, resume or search warm-up starts.
  auto server = std::make_unique<HttpServer>(options.host, options.port);
  // server->port() equals options.port here, because the constructor stores the port it bound.
  set_bound_address(options.host, server->port());

  const long interval = settings().auto_index_interval_seconds;
  if (options.start_background_work) {
    indexing::start_auto_indexer(state, interval);
    indexing::maybe_resume_interrupted_index(state);
    search::warm_search_async(db);
  }

  const std::string lan_ip = get_lan_ip();
  std::vector<LibraryRoot> roots = state->get_enabled_roots();
  // The same facts go to the runtime log even when quiet suppresses the console lines.
  Json fields = Json::object();
  fields["host"] = options.host;
  fields["port"] = options.port;
  fields["lan_ip"] = lan_ip;
  fields["app_version"] = support::APP_VERSION;
  fields["app_build"] = support::APP_BUILD;
  fields["db_path"] = db;
  fields["data_dir"] = data_dir().string();
  fields["enabled_root_count"] = roots.size();
  fields["indexed"] = indexed;
  if (!options.quiet) {
    print_line("凯洛系统服务已启动");
    print_line("数据目录：" + data_dir().string());
  }
  write_runtime_log("info", "server_started", "凯洛系统服务已启动", fields);
  if (!options.quiet) {
    // The colleague address pairs the detected LAN IP with the configured port, not with the bind
    // host.
    print_line(lan_ip.empty() ? "同事访问：未获取到内网 IP，请检查网络"
                              : "同事访问：http://" + lan_ip + ":" + std::to_string(options.port));
    print_line("素材库：" + std::to_string(roots.size()) + " 个已启用");
    for (const LibraryRoot& root : roots) print_line("  - " + root.path);
    print_line("当前索引：" + std::to_string(indexed) + " 张");
    print_line(interval > 0 ? "自动索引：每 " + format_interval_minutes(interval) + " 分钟检查新增/修改图片"
                            : "自动索引：关闭");
  }
  return server;
}

int run_server(const ServerOptions& options) {
  std::unique_ptr<Server> server = create_server(options);
  print_line("按 Ctrl+C 停止服务");
  if (is_packaged()) {
    const int port = server->port();
    // A detached thread opens the browser on the loopback address one second later, by which time
    // serve() below is normally listening.
    std::thread([port] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      platform::open_with_system("http://127.0.0.1:" + std::to_string(port));
    }).detach();
  }
  // Blocks until stop() is called or the process ends; the exit code is 0 either way.
  server->serve();
  return 0;
}

int run_serve_command(const std::string& root, const std::string& host, int port, const std::string& db) {
  // The other options keep their defaults: background work runs and the summary is printed.
  ServerOptions options;
  options.root = root;
  options.host = host;
  options.port = port;
  options.db_path = db;
  return run_server(options);
}

}  // namespace kelo::service

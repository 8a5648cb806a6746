/*
 * Starts the desktop window around the local service. run_desktop_app first decides which service
 * the window talks to. Without a webview it falls back to serving in browser mode; otherwise it
 * reuses a kelo service already on the port, or starts its own on that port or on another free
 * one. It then runs the webview with the splash page, and once that page is up a loader thread
 * waits for the service to answer and points the window at the main page. When the webview returns
 * or throws, the API is detached, the loader is left running, and any service started here is
 * stopped and joined.
 */
#include "desktop/desktop_app.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "accounts/cloud.h"
#include "core/errors.h"
#include "desktop/splash.h"
#include "desktop/tray.h"
#include "desktop/webview.h"
#include "service/net.h"
#include "service/server.h"
#include "support/version.h"

namespace kelo::desktop {

namespace desktop_app_detail {

// Flushes after each line so messages appear at once, even when stdout is a pipe.
void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

service::ServerOptions server_options(const std::string& root, const std::string& host, int port,
                                      const std::string& db) {
  service::ServerOptions options;
  options.root = root;
  options.host = host;
  options.port = port;
  options.db_path = db;
  return options;
}

// The service this start created and the thread that serves it.
struct OwnService {
  std::unique_ptr<service::Server> server;
  std::thread thread;

  // serve() runs on its own thread; an exception from it is printed to stderr and ends only that
  // thread. The raw pointer stays valid because `server` owns the object until shut_down has
  // joined the thread.
  void start(std::unique_ptr<service::Server> created) {
    server = std::move(created);
    thread = std::thread([s = server.get()] {
      try {
        s->serve();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
      }
    });
  }
  // Does nothing when no service was started here, as when an existing instance is reused. stop is
  // called first, then the serving thread is joined.
  void shut_down() {
    if (!server) return;
    server->stop();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace desktop_app_detail

std::string main_page_url(const std::string& host, int port) {
  return "http://" + service::_probe_host(host) + ":" + std::to_string(port);
}

// Polls every LOAD_MAIN_PROBE_SECONDS until the service answers or LOAD_MAIN_TIMEOUT_SECONDS pass,
// then loads the main page either way.
void _load_main_when_ready(const std::shared_ptr<NativeWindow>& window, const std::string& probe_host, int port) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration<double>(LOAD_MAIN_TIMEOUT_SECONDS);
  while (clock::now() < deadline) {
    if (service::_server_alive(probe_host, port)) break;
    std::this_thread::sleep_for(std::chrono::duration<double>(LOAD_MAIN_PROBE_SECONDS));
  }
  window->load_url(main_page_url(probe_host, port));
}

int run_desktop_app(const std::string& root, const std::string& host, int port, const std::string& db_path) {
  using desktop_app_detail::say;
  if (!webview_toolkit_available()) {
    say("未能启动桌面窗口组件（没有图形界面或缺少 WebKitGTK），改用浏览器模式");
    return service::run_server(desktop_app_detail::server_options(root, host, port, db_path));
  }

  desktop_app_detail::OwnService own;
  int actual_port = port;
  auto start_elsewhere = [&] {
    // Passes port + 1 to _find_available_port and starts this call's own service on the port it
    // returns; actual_port then feeds the window origin and the loader.
    actual_port = service::_find_available_port(host, port + 1);
    say("检测到 " + std::to_string(port) + " 端口被其它程序占用，改用 " + std::to_string(actual_port) + " 端口启动");
    own.start(service::create_server(desktop_app_detail::server_options(root, host, actual_port, db_path)));
  };
  // Something already answers on the port. In cloud mode, or when it is not a kelo service, this
  // start runs its own service on another port instead of connecting to it.
  if (service::_server_alive(host, port)) {
    if (!accounts::cloud_mode_enabled() && service::_kelo_server_alive(host, port)) {
      say("检测到 " + std::to_string(port) + " 端口已有凯洛服务，打开窗口连接现有实例");
    } else {
      start_elsewhere();
    }
  } else {
    std::unique_ptr<service::Server> created;
    // The bind can fail even though the probe found the port free; OSError then sends this start
    // to another port as well.
    try {
      created = service::create_server(desktop_app_detail::server_options(root, host, port, db_path));
    } catch (const OSError&) {
      // Taken between the probe and the bind.
    }
    if (created) own.start(std::move(created));
    else start_elsewhere();
  }

  // The window is shown on the same address the service is probed on: the loopback
  // address for a service on every interface, else the one address it listens on.
  const std::string probe_host = service::_probe_host(host);
  _TrayController& tray = TRAY();
  _WindowControlApi api([&tray] { return tray.hide_to_tray(); });
  WebviewOptions options;
  options.title = support::APP_DISPLAY_NAME;
  options.html = SPLASH_HTML;
  options.app_origin = main_page_url(host, actual_port);
  std::shared_ptr<NativeWindow> window;
  std::thread loader;
  try {
    run_webview(
        options, api, [&tray] { return tray.hide_to_tray(); },
        [&](std::shared_ptr<NativeWindow> created) {
          window = created;
          api.attach(created);
          tray.start(created);
        },
        [&] {
          // The lambda copies `window`, so the shared pointer keeps the window alive for the
          // loader after run_webview returns. The loader is detached below, not joined.
          loader = std::thread([window, probe_host, actual_port] { _load_main_when_ready(window, probe_host, actual_port); });
        });
  } catch (...) {
    api.detach();
    if (loader.joinable()) loader.detach();
    own.shut_down();
    throw;
  }
  api.detach();
  if (loader.joinable()) loader.detach();
  own.shut_down();
  return 0;
}

int run_app_command(const std::string& root, const std::string& host, int port, const std::string& db) {
  return run_desktop_app(root, host, port, db);
}

}  // namespace kelo::desktop

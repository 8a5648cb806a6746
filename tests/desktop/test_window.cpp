// The real window under the virtual display: the splash, then the front end of a real
// service, and the window-control object called from page script.
#include <nlohmann/json.hpp>

#include "core/data_dir.h"
#include "core/fs_util.h"
#include "core/settings.h"
#include "desktop/desktop_app.h"
#include "desktop/desktop_fixture.h"
#include "desktop/splash.h"
#include "desktop/webview.h"
#include "service/net.h"
#include "service/server.h"

namespace kelo::desktop_test {
namespace {

using namespace kelo::desktop;

constexpr const char* MAIN_PAGE = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>主页</title></head>
<body style="margin:0;background:#fff7e6;font:32px sans-serif">
<div style="height:120px;background:#0f766e"></div><h1 style="margin:40px">凯洛系统 主页</h1>
<div style="width:600px;height:300px;margin:40px;background:linear-gradient(90deg,#f59e0b,#7c3aed)"></div>
</body></html>)HTML";

struct WindowRun {
  Screen splash, main;
  std::string first_size, size_after_resize, size_after_bad_resize, refused_close;
  WindowGeometry before, after, after_bad;
  bool closed_by_page = false;
  std::string failure;
};

TEST(DesktopWindow, ShowsSplashThenMainPageAndAnswersThePage) {
  if (!display_present() || !webview_toolkit_available()) GTEST_SKIP() << "no display (run under xvfb-run)";
  TempDir temp;
  fs::create_directories(temp.path() / "res" / "web");
  write_file_atomic(temp.path() / "res" / "web" / "index.html", MAIN_PAGE);
  AppLocations locations;
  locations.program_dir = temp.path();
  locations.resource_dir = temp.path() / "res";
  ScopedAppLocations scoped_locations(locations);
  ScopedDataDir scoped_data(temp.path() / "data");
  Settings settings_for_test;
  settings_for_test.auto_index_interval_seconds = 0;
  ScopedSettings scoped_settings(settings_for_test);

  service::ServerOptions server_options;
  server_options.host = "127.0.0.1";
  server_options.port = service::_find_available_port("127.0.0.1", 21000 + ::getpid() % 20000);
  server_options.db_path = (temp.path() / "data" / "image_index.sqlite3").string();
  server_options.start_background_work = false;
  server_options.quiet = true;
  auto server = service::create_server(server_options);
  const int port = server->port();
  std::thread serving([&] { server->serve(); });

  WindowRun run;
  _WindowControlApi api;
  std::shared_ptr<NativeWindow> window;
  std::thread driver;
  WebviewOptions options;
  options.title = "凯洛系统";
  options.html = SPLASH_HTML;
  options.app_origin = main_page_url("127.0.0.1", port);
  const fs::path shots = screenshot_dir();
  run_webview(
      options, api, [] { return false; },
      [&](std::shared_ptr<NativeWindow> created) {
        window = created;
        api.attach(created);
      },
      [&] {
        driver = std::thread([&] {
          try {
            // The splash: its blue tile shows, on a screen that is not blank.
            eventually([&] { return (run.splash = take_screenshot(shots / "splash.png")).brand_blue > 3000; }, 30);
            // A call from the splash page itself works: it asks for the size.
            run.first_size = window->run_script("return await keloWindow.window_get_size();");
            _load_main_when_ready(window, "127.0.0.1", port);
            eventually(
                [&] {
                  run.main = take_screenshot(shots / "main.png");
                  return run.main.brand_blue < 100 && run.main.deviation > 20;
                },
                30);
            run.before = window->geometry();
            run.size_after_resize = window->run_script(
                "await keloWindow.window_resize(800, 600, 'se'); return await keloWindow.window_get_size();");
            eventually([&] { return (run.after = window->geometry()).width == WINDOW_MIN_WIDTH; }, 5);
            run.size_after_bad_resize = window->run_script(
                "await keloWindow.window_resize('x', 600); return await keloWindow.window_get_size();");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            run.after_bad = window->geometry();
            run.refused_close = window->run_script(
                "try { await keloWindow.window_nonexistent(); return 'called'; } catch (e) { return 'missing'; }");
            window->run_script("keloWindow.window_close(); return true;");
            run.closed_by_page = true;
          } catch (const std::exception& e) {
            run.failure = e.what();
            window->destroy();
          }
        });
      });
  if (driver.joinable()) driver.join();
  api.detach();
  server->stop();
  serving.join();

  ASSERT_EQ(run.failure, "");
  EXPECT_TRUE(run.splash.ok);
  EXPECT_GT(run.splash.brand_blue, 3000) << "splash tile not seen";
  EXPECT_GT(run.splash.deviation, 5) << "splash screenshot blank";
  EXPECT_TRUE(run.main.ok);
  EXPECT_LT(run.main.brand_blue, 100) << "still the splash";
  EXPECT_GT(run.main.deviation, 20) << "main page screenshot blank";
  EXPECT_EQ(parse_json(run.first_size), parse_json(R"({"w":1280,"h":840})"));

  // Resized to the minimum with the bottom-right corner where it was.
  EXPECT_EQ(parse_json(run.size_after_resize), parse_json(R"({"w":1024,"h":680})"));
  EXPECT_EQ(run.after.width, 1024);
  EXPECT_EQ(run.after.height, 680);
  EXPECT_EQ(run.after.x + run.after.width, run.before.x + run.before.width);
  EXPECT_EQ(run.after.y + run.after.height, run.before.y + run.before.height);
  // A width that is not a number changes nothing.
  EXPECT_EQ(parse_json(run.size_after_bad_resize), parse_json(R"({"w":1024,"h":680})"));
  EXPECT_EQ(run.after_bad.x, run.after.x);
  EXPECT_EQ(run.after_bad.y, run.after.y);
  EXPECT_EQ(run.refused_close, "\"missing\"");
  EXPECT_TRUE(run.closed_by_page);
}

}  // namespace
}  // namespace kelo::desktop_test

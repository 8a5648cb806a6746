// The real window under the virtual display: the splash, then the front end of a real
// service, and the window-control object called from page script.
#include <nlohmann/json.hpp>

#include "core/data_dir.h"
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

struct WindowRun {
  Screen splash, main;
  long main_changed = 0;
  std::string first_size, main_address, size_after_resize, size_after_bad_resize, refused_call;
  WindowGeometry before, after, after_bad;
  bool closed_by_page = false;
  std::string failure;
};

// Sizes as the page sees them, compared without regard to key order.
nlohmann::json page_value(const std::string& text) { return nlohmann::json::parse(text); }

TEST(DesktopWindow, ShowsSplashThenMainPageAndAnswersThePage) {
  if (!display_present() || !webview_toolkit_available()) GTEST_SKIP() << "no display (run under xvfb-run)";
  TempDir temp;
  // The product's own front end: the main page is what a user sees first (the sign-in page
  // on a fresh data directory).
  AppLocations locations;
  locations.program_dir = temp.path();
  locations.resource_dir = KELO_SOURCE_DIR;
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
          std::string step = "splash";
          try {
            // The splash: its blue tile shows, on a screen that is not blank.
            eventually([&] { return (run.splash = take_screenshot(shots / "splash.png")).brand_blue > 3000; }, 30);
            // A call from the splash page itself works: it asks for the size.
            step = "size from the splash";
            run.first_size = window->run_script("return await keloWindow.window_get_size();");
            step = "main page";
            _load_main_when_ready(window, "127.0.0.1", port);
            // The main page painted: a screen that is not blank and clearly not the splash.
            eventually(
                [&] {
                  run.main = take_screenshot(shots / "main.png");
                  run.main_changed = changed_pixels(run.main, run.splash);
                  return run.main.deviation > 5 && run.main_changed > 10000;
                },
                30);
            run.main_address = window->run_script("return location.href;");
            run.before = window->geometry();
            // The page's own calls. The window system applies a resize a moment later, so the
            // page asks for the size until it changes.
            step = "resize";
            run.size_after_resize = window->run_script(R"JS(
              await keloWindow.window_resize(800, 600, 'se');
              for (let i = 0; i < 50; i++) {
                const size = await keloWindow.window_get_size();
                if (size.w !== 1280) return size;
                await new Promise(r => setTimeout(r, 100));
              }
              return await keloWindow.window_get_size();)JS");
            eventually([&] { return (run.after = window->geometry()).width == WINDOW_MIN_WIDTH; }, 5);
            step = "resize with a bad width";
            run.size_after_bad_resize = window->run_script(R"JS(
              await keloWindow.window_resize('x', 600);
              await new Promise(r => setTimeout(r, 300));
              return await keloWindow.window_get_size();)JS");
            run.after_bad = window->geometry();
            step = "unknown operation";
            run.refused_call = window->run_script(
                "try { await keloWindow.window_nonexistent(); return 'called'; } catch (e) { return 'missing'; }");
            // The page closes its own window: the event loop ends.
            step = "close";
            window->run_script("setTimeout(() => keloWindow.window_close(), 50); return true;");
            run.closed_by_page = true;
          } catch (const std::exception& e) {
            run.failure = step + ": " + e.what();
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
  EXPECT_GT(run.main.deviation, 5) << "main page screenshot blank";
  EXPECT_GT(run.main_changed, 10000) << "still the splash";
  EXPECT_EQ(run.main_address, "\"" + main_page_url("127.0.0.1", port) + "/\"");
  EXPECT_EQ(page_value(run.first_size), page_value(R"({"w":1280,"h":840})"));

  // Resized to the minimum with the bottom-right corner where it was.
  EXPECT_EQ(page_value(run.size_after_resize), page_value(R"({"w":1024,"h":680})"));
  EXPECT_EQ(run.after.width, 1024);
  EXPECT_EQ(run.after.height, 680);
  EXPECT_EQ(run.after.x + run.after.width, run.before.x + run.before.width);
  EXPECT_EQ(run.after.y + run.after.height, run.before.y + run.before.height);
  // A width that is not a number changes nothing.
  EXPECT_EQ(page_value(run.size_after_bad_resize), page_value(R"({"w":1024,"h":680})"));
  EXPECT_EQ(std::vector<int>({run.after_bad.x, run.after_bad.y, run.after_bad.width, run.after_bad.height}),
            std::vector<int>({run.after.x, run.after.y, run.after.width, run.after.height}));
  EXPECT_EQ(run.refused_call, "\"missing\"");
  EXPECT_TRUE(run.closed_by_page);
}

}  // namespace
}  // namespace kelo::desktop_test

// The window-control object's rules and the tray controller, over a window that records
// what it is asked to do (the tray exists only on Windows, so its facility is a fake).
#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "desktop/desktop_fixture.h"
#include "desktop/tray.h"
#include "desktop/window_api.h"
#include "platform/os.h"

namespace kelo::desktop_test {
namespace {

using namespace kelo::desktop;

// Stands in for a real window: records visible actions in log, keeps the maximized state and
// geometry so results can be read back, and can be made to throw from hide.
class RecordingWindow : public NativeWindow {
 public:
  void minimize() override { log.push_back("minimize"); }
  bool is_maximized() override { return maximized; }
  void maximize() override { maximized = true; }
  void unmaximize() override { maximized = false; }
  void show() override { log.push_back("show"); }
  void hide() override {
    if (hide_fails) throw std::runtime_error("cannot hide");
    log.push_back("hide");
  }
  void destroy() override { log.push_back("destroy"); }
  WindowGeometry geometry() override { return geometry_now; }
  void move_resize(const WindowGeometry& g) override {
    geometry_now = g;
    log.push_back("move_resize");
  }
  void load_url(const std::string& url) override { log.push_back("load " + url); }
  std::string run_script(const std::string&) override { return "null"; }

  std::vector<std::string> log;
  bool maximized = false, hide_fails = false;
  // Same starting geometry as the AnchoredResize cases, so their expected numbers carry over.
  WindowGeometry geometry_now{100, 50, 1280, 840};
};

TEST(AnchoredResize, KeepsTheNamedCornerAndTheMinimumSize) {
  const WindowGeometry start{100, 50, 1280, 840};
  struct Case { int w, h; std::string anchor; WindowGeometry want; };
  // From 100,50 at 1280x840, the bottom-right corner is at 1380,890. For "se", 800x600 is raised
  // to the 1024x680 minimum and that corner stays put: x = 1380 − 1024 = 356, y = 890 − 680 = 210.
  // For "ne", x = 1380 − 1500 = −120. For "sw", y = 890 − 1000 = −110. Negative positions are
  // kept. An unknown anchor such as "middle" keeps the top-left corner, like "nw".
  const Case cases[] = {
      {800, 600, "se", {356, 210, 1024, 680}},
      {800, 600, "nw", {100, 50, 1024, 680}},
      {1500, 900, "ne", {-120, 50, 1500, 900}},
      {1100, 1000, "sw", {100, -110, 1100, 1000}},
      {1100, 700, "middle", {100, 50, 1100, 700}},
  };
  for (const Case& c : cases) {
    WindowGeometry g = anchored_resize(start, c.w, c.h, c.anchor);
    EXPECT_EQ(std::vector<int>({g.x, g.y, g.width, g.height}),
              std::vector<int>({c.want.x, c.want.y, c.want.width, c.want.height}))
        << c.anchor << " " << c.w << "x" << c.h;
  }
}

TEST(WindowControl, PageCallsAreCheckedAndHarmlessWithoutAWindow) {
  _WindowControlApi api;
  // No window: every operation gives its empty result.
  EXPECT_EQ(api.call(parse_json(R"({"name":"window_get_size","args":[]})")), parse_json(R"({"w":0,"h":0})"));
  EXPECT_EQ(api.call(parse_json(R"({"name":"window_toggle_maximize"})")), Json(false));
  EXPECT_EQ(api.call(parse_json(R"({"name":"window_is_maximized"})")), Json(false));
  // Without a window these return null even when given valid arguments.
  for (const char* name : {"window_minimize", "window_close", "window_resize"})
    EXPECT_TRUE(api.call(parse_json(std::string(R"({"name":")") + name + R"(","args":[900,700,"se"]})")).is_null());

  auto window = std::make_shared<RecordingWindow>();
  api.attach(window);
  struct Case { const char* request; WindowGeometry want; };
  // Each resize starts from the geometry the previous one left. A non-numeric width, a null width,
  // or a missing height leaves the window unchanged. Numeric strings are accepted, and a
  // non-string anchor keeps the top-left corner. A width of 1e300 is capped at 1048576, and a
  // height of −5 is raised to the 680 minimum.
  const Case resizes[] = {
      {R"({"name":"window_resize","args":["x",600]})", {100, 50, 1280, 840}},
      {R"({"name":"window_resize","args":[null,600,"se"]})", {100, 50, 1280, 840}},
      {R"({"name":"window_resize","args":[1200]})", {100, 50, 1280, 840}},
      {R"({"name":"window_resize","args":[800,600,"se"]})", {356, 210, 1024, 680}},
      {R"({"name":"window_resize","args":["1300","700",7]})", {356, 210, 1300, 700}},
      {R"({"name":"window_resize","args":[1e300,-5,"nw"]})", {356, 210, 1048576, 680}},
  };
  for (const Case& c : resizes) {
    api.call(parse_json(c.request));
    const WindowGeometry& g = window->geometry_now;
    EXPECT_EQ(std::vector<int>({g.x, g.y, g.width, g.height}),
              std::vector<int>({c.want.x, c.want.y, c.want.width, c.want.height}))
        << c.request;
  }
  // Toggling returns the new maximized state.
  EXPECT_EQ(api.call(parse_json(R"({"name":"window_toggle_maximize"})")), Json(true));
  EXPECT_EQ(api.call(parse_json(R"({"name":"window_is_maximized"})")), Json(true));
  EXPECT_EQ(api.call(parse_json(R"({"name":"window_toggle_maximize"})")), Json(false));
  // Malformed calls are refused, never run.
  for (const char* bad : {R"([])", R"({"args":[]})", R"({"name":7})", R"({"name":"attach"})", R"({"name":"__proto__"})"})
    EXPECT_THROW(api.call(parse_json(bad)), ValueError) << bad;
  // With no hide callback, a close destroys the window.
  api.call(parse_json(R"({"name":"window_close"})"));
  EXPECT_EQ(window->log.back(), "destroy");
}

TEST(TrayController, StaysInactiveOffWindows) {
  auto facility = std::make_shared<platform::FakeTrayFacility>();
  platform::ScopedTrayFacility scoped(facility);
  for (platform::Os os : {platform::Os::Linux, platform::Os::MacOS}) {
    // Declared inside the loop, so each platform override lasts only for its iteration.
    platform::ScopedOs scoped_os(os);
    _TrayController tray;
    auto window = std::make_shared<RecordingWindow>();
    tray.start(window);
    EXPECT_FALSE(tray.active());
    EXPECT_FALSE(tray.hide_to_tray());
    EXPECT_FALSE(facility->created());
    // So closing from the page destroys the window and the program ends.
    _WindowControlApi api([&] { return tray.hide_to_tray(); });
    api.attach(window);
    api.window_close();
    EXPECT_EQ(window->log, std::vector<std::string>{"destroy"});
  }
}

TEST(TrayController, OnWindowsHidesToTrayNoticesOnceAndQuitsFromTheMenu) {
  auto facility = std::make_shared<platform::FakeTrayFacility>();
  platform::ScopedTrayFacility scoped(facility);
  platform::ScopedOs scoped_os(platform::Os::Windows);
  _TrayController tray;
  auto window = std::make_shared<RecordingWindow>();
  tray.start(window);
  ASSERT_TRUE(tray.active());
  // The facility starts asynchronously, so the test polls for it.
  ASSERT_TRUE(eventually([&] { return facility->running(); }, 5));
  platform::TrayIconSpec spec = facility->spec();
  EXPECT_EQ(spec.name, "kelo");
  EXPECT_EQ(spec.tooltip, "凯洛系统");
  // The icon is 64x64 pixels with four bytes per pixel.
  EXPECT_EQ(spec.rgba.size(), 64u * 64u * 4u);
  ASSERT_EQ(spec.menu.size(), 2u);
  EXPECT_EQ(spec.menu[0].text, "显示主界面");
  EXPECT_TRUE(spec.menu[0].is_default);
  EXPECT_EQ(spec.menu[1].text, "退出凯洛系统");

  _WindowControlApi api([&] { return tray.hide_to_tray(); });
  api.attach(window);
  // Both closes hide the window, but the notice below is shown only on the first.
  api.window_close();
  api.window_close();
  EXPECT_EQ(window->log, (std::vector<std::string>{"hide", "hide"}));
  ASSERT_EQ(facility->notices().size(), 1u);
  EXPECT_EQ(facility->notices()[0].first, "凯洛系统");
  EXPECT_EQ(facility->notices()[0].second, "已最小化到托盘，仍在后台运行；点托盘图标可重新打开。");

  EXPECT_TRUE(facility->click("显示主界面"));
  EXPECT_EQ(window->log.back(), "show");
  // Quit from the menu sets quitting, stops the facility and destroys the window.
  EXPECT_TRUE(facility->click("退出凯洛系统"));
  EXPECT_TRUE(tray.quitting());
  EXPECT_TRUE(facility->stopped());
  EXPECT_EQ(window->log.back(), "destroy");
  // Once quitting, a close is no longer vetoed.
  EXPECT_FALSE(tray.hide_to_tray());
}

TEST(TrayController, FailuresLeaveAnOrdinaryWindow) {
  platform::ScopedOs scoped_os(platform::Os::Windows);
  {
    auto facility = std::make_shared<platform::FakeTrayFacility>();
    platform::ScopedTrayFacility scoped(facility);
    // The tray fails to create: the message is printed, and the tray stays inactive so that closes
    // destroy the window.
    facility->fail_next_create("no notification area");
    _TrayController tray;
    testing::internal::CaptureStdout();
    tray.start(std::make_shared<RecordingWindow>());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("托盘启动失败，按普通窗口运行: no notification area"), std::string::npos) << out;
    EXPECT_FALSE(tray.active());
    EXPECT_FALSE(tray.hide_to_tray());
  }
  {
    auto facility = std::make_shared<platform::FakeTrayFacility>();
    platform::ScopedTrayFacility scoped(facility);
    _TrayController tray;
    auto window = std::make_shared<RecordingWindow>();
    // When hide throws, hide_to_tray returns false instead of passing on the exception, and no
    // notice is sent.
    window->hide_fails = true;
    tray.start(window);
    EXPECT_FALSE(tray.hide_to_tray());
    EXPECT_TRUE(facility->notices().empty());
  }
}

TEST(TrayIcon, IsTheWebIconScaledOrABlueSquare) {
  TempDir temp;
  const fs::path png = temp.path() / "icon.png";
  // ImageMagick writes a solid red 300x200 PNG as the source icon.
  auto r = platform::run_process({"convert", "-size", "300x200", "xc:#ff0000", png.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<uint8_t> scaled = tray_icon_rgba(png.string());
  ASSERT_EQ(scaled.size(), 64u * 64u * 4u);
  // Byte offset 400 is pixel 100, at row 1, column 36 of the scaled icon, which must be opaque
  // red.
  EXPECT_EQ(std::vector<int>(scaled.begin() + 4 * 100, scaled.begin() + 4 * 100 + 4), (std::vector<int>{255, 0, 0, 255}));
  std::vector<uint8_t> square = tray_icon_rgba((temp.path() / "missing.png").string());
  ASSERT_EQ(square.size(), 64u * 64u * 4u);
  // A missing file gives a fully opaque square of the same blue that Screen counts as the splash
  // blue.
  EXPECT_EQ(std::vector<int>(square.begin(), square.begin() + 4), (std::vector<int>{37, 99, 235, 255}));
}

}  // namespace
}  // namespace kelo::desktop_test

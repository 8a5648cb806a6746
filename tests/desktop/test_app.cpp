// `kelo app` as a user starts it: a real program with a real window under the virtual
// display, a second start on the same port, a port held by another program, and no display.
#include <netinet/in.h>
#include <sys/socket.h>

#include "desktop/desktop_fixture.h"
#include "service/net.h"

namespace kelo::desktop_test {
namespace {

class DesktopAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = {{"KELO_DATA_DIR", (temp_.path() / "data").string()}, {"AUTO_INDEX_INTERVAL_SECONDS", "0"}};
    // Two free ports in a row: the one asked for and the one after it. A port a previous
    // test used may still be in TIME_WAIT, so each candidate is probed, not assumed.
    auto free = [](int p) {
      try {
        return service::_find_available_port("0.0.0.0", p, 1) == p;
      } catch (const std::exception&) {
        return false;
      }
    };
    for (int p = 23000 + ::getpid() % 15000; p < 60000 && !port_; p += 2)
      if (free(p) && free(p + 1)) port_ = p;
    ASSERT_NE(port_, 0);
  }
  std::unique_ptr<Child> start_app(const std::string& name, int port, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = env_;
    for (auto& [k, v] : extra) env[k] = v;
    return std::make_unique<Child>(
        std::vector<std::string>{KELO_BINARY, "app", "--host", "127.0.0.1", "--port", std::to_string(port)}, env,
        temp_.path(), name);
  }

  TempDir temp_;
  std::map<std::string, std::string> env_;
  int port_ = 0;
};

TEST_F(DesktopAppTest, SecondStartOpensWindowOnFirstInstanceAndLeavesItRunning) {
  if (!display_present()) GTEST_SKIP() << "no display (run under xvfb-run)";
  auto first = start_app("first", port_);
  ASSERT_TRUE(eventually([&] { return service::_kelo_server_alive("127.0.0.1", port_); }, 60)) << first->errors();
  auto second = start_app("second", port_);
  const std::string reuse = "检测到 " + std::to_string(port_) + " 端口已有凯洛服务，打开窗口连接现有实例";
  ASSERT_TRUE(eventually([&] { return second->output().find(reuse) != std::string::npos; }, 30))
      << second->output() << second->errors();
  // The second start serves nothing of its own: the port after is still free.
  EXPECT_EQ(service::_find_available_port("0.0.0.0", port_ + 1, 1), port_ + 1);
  // Its window loads the first instance's page: the second request for it, after the first
  // instance's own window.
  auto page_loads = [&] {
    const std::string log = first->errors(), request = "\"GET / HTTP/1.1\" 200";
    size_t count = 0;
    for (size_t at = log.find(request); at != std::string::npos; at = log.find(request, at + 1)) ++count;
    return count;
  };
  EXPECT_TRUE(eventually([&] { return page_loads() >= 2; }, 30)) << first->errors();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  take_screenshot(screenshot_dir() / "two-windows.png");

  EXPECT_EQ(second->terminate(), 0) << second->errors();
  EXPECT_TRUE(first->running());
  EXPECT_TRUE(service::_kelo_server_alive("127.0.0.1", port_));

  // Closing the first window ends its own service.
  EXPECT_EQ(first->terminate(), 0) << first->errors();
  EXPECT_FALSE(service::_server_alive("127.0.0.1", port_));
}

TEST_F(DesktopAppTest, PortHeldByAnotherProgramMovesTheServiceToTheNextPort) {
  if (!display_present()) GTEST_SKIP() << "no display (run under xvfb-run)";
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 4), 0);

  auto app = start_app("moved", port_);
  const std::string moved = "检测到 " + std::to_string(port_) + " 端口被其它程序占用，改用 " +
                            std::to_string(port_ + 1) + " 端口启动";
  EXPECT_TRUE(eventually([&] { return app->output().find(moved) != std::string::npos; }, 30)) << app->output();
  EXPECT_TRUE(eventually([&] { return service::_kelo_server_alive("127.0.0.1", port_ + 1); }, 60)) << app->errors();
  EXPECT_TRUE(eventually([&] { return app->errors().find("\"GET / HTTP/1.1\" 200") != std::string::npos; }, 30))
      << "the window did not load the moved service";
  EXPECT_EQ(app->terminate(), 0);
  EXPECT_FALSE(service::_server_alive("127.0.0.1", port_ + 1));
  ::close(holder);
}

TEST_F(DesktopAppTest, WithoutDisplayRunsThePlainService) {
  auto app = start_app("headless", port_, {{"DISPLAY", "\x01unset"}, {"WAYLAND_DISPLAY", "\x01unset"}});
  EXPECT_TRUE(eventually([&] { return service::_kelo_server_alive("127.0.0.1", port_); }, 60)) << app->errors();
  EXPECT_NE(app->output().find("改用浏览器模式"), std::string::npos) << app->output();
  EXPECT_NE(app->output().find("按 Ctrl+C 停止服务"), std::string::npos) << app->output();
  app->terminate();
}

}  // namespace
}  // namespace kelo::desktop_test

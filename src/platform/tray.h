// The notification-area (tray) icon with a menu and balloon notices. Only Windows has one
// the desktop shell uses; this build has no implementation of its own, so the facility
// refuses to create an icon unless a test installed a fake, which lets the tray logic run
// here as it runs on Windows.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelo::platform {

struct TrayMenuItem {
  std::string text;
  bool is_default = false;  // run by a click on the icon itself
  std::function<void()> action;
};

struct TrayIconSpec {
  std::string name;
  std::string tooltip;
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;  // width × height × 4 bytes
  std::vector<TrayMenuItem> menu;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // The icon's message loop: shows the icon and returns once stop() was called.
  virtual void run() = 0;
  virtual void stop() = 0;
  // A balloon notice beside the icon.
  virtual void notify(const std::string& title, const std::string& message) = 0;
};

class TrayFacility {
 public:
  virtual ~TrayFacility() = default;
  // Throws when no icon can be made.
  virtual std::unique_ptr<TrayIcon> create_icon(const TrayIconSpec& spec) = 0;
};

// The process's facility: the system's own unless a test installed a fake.
std::shared_ptr<TrayFacility> tray_facility();

// Test double: records what the shell asks for and lets the test click menu items.
class FakeTrayFacility : public TrayFacility {
 public:
  std::unique_ptr<TrayIcon> create_icon(const TrayIconSpec& spec) override;
  void fail_next_create(const std::string& message);

  bool created() const;
  TrayIconSpec spec() const;
  std::vector<std::pair<std::string, std::string>> notices() const;  // (title, message)
  bool running() const;
  bool stopped() const;
  // Runs the menu item with this text as the tray thread would; false when absent.
  bool click(const std::string& text);

 private:
  friend class FakeTrayIcon;
  mutable std::mutex mutex_;  // guards every member below
  std::string fail_message_;
  bool created_ = false, running_ = false, stopped_ = false;
  TrayIconSpec spec_;
  std::vector<std::pair<std::string, std::string>> notices_;
};

class ScopedTrayFacility {
 public:
  explicit ScopedTrayFacility(std::shared_ptr<TrayFacility> facility);
  ~ScopedTrayFacility();
  ScopedTrayFacility(const ScopedTrayFacility&) = delete;
  ScopedTrayFacility& operator=(const ScopedTrayFacility&) = delete;

 private:
  std::shared_ptr<TrayFacility> previous_;
};

}  // namespace kelo::platform

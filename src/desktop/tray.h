// The tray controller: on Windows the window hides to a notification-area icon instead of
// quitting, and the icon's menu shows it again or quits. Everywhere else it stays
// inactive, so closing the window quits the program.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/window_api.h"
#include "platform/tray.h"

namespace kelo::desktop {

inline constexpr const char* TRAY_SHOW_TEXT = "显示主界面";
inline constexpr const char* TRAY_QUIT_TEXT = "退出凯洛系统";
inline constexpr const char* TRAY_NOTICE = "已最小化到托盘，仍在后台运行；点托盘图标可重新打开。";
inline constexpr int TRAY_ICON_SIZE = 64;

class _TrayController {
 public:
  _TrayController() = default;
  ~_TrayController();
  _TrayController(const _TrayController&) = delete;
  _TrayController& operator=(const _TrayController&) = delete;

  // Remembers the window; on Windows starts the icon on a thread of its own. A failure is
  // printed and leaves the controller inactive.
  void start(std::shared_ptr<NativeWindow> window);
  // Hides the window instead of closing it; false when the caller must close it.
  bool hide_to_tray();
  void _on_show();
  void _on_quit();

  bool active() const { return active_; }
  bool quitting() const { return quitting_; }

 private:
  std::mutex mutex_;  // guards window_, icon_ and notice_shown_
  std::shared_ptr<NativeWindow> window_;
  std::shared_ptr<platform::TrayIcon> icon_;
  std::thread icon_thread_;
  bool notice_shown_ = false;
  std::atomic<bool> active_{false}, quitting_{false};
};

// The tray icon's picture: the web folder's "icon.png" scaled to 64 × 64 RGBA with a
// Lanczos filter, or a plain blue square when it cannot be read.
std::vector<uint8_t> tray_icon_rgba(const std::string& png_path);

// The one controller of the process.
_TrayController& TRAY();

}  // namespace kelo::desktop

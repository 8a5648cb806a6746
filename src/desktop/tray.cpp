/*
 * Runs the process-wide tray controller. start stores the window and, on Windows only, builds an
 * icon with a scaled picture and a two-entry menu, then runs the icon's loop on a thread of its
 * own. hide_to_tray, _on_show and _on_quit copy the window and icon under the mutex and call them
 * after releasing it, so no toolkit call runs with the lock held. The menu callbacks capture
 * `this`, which stays valid because TRAY never deletes its controller.
 */
#include "desktop/tray.h"

#include <vips/vips8>

#include <cstdio>

#include "analysis/decode.h"
#include "core/data_dir.h"
#include "platform/os.h"
#include "support/version.h"

namespace kelo::desktop {

std::vector<uint8_t> tray_icon_rgba(const std::string& png_path) {
  // 64 × 64 pixels × 4 bytes = 16384, the only buffer size accepted from the decoded file.
  const size_t bytes = TRAY_ICON_SIZE * TRAY_ICON_SIZE * 4;
  try {
    analysis::init_image_library();
    vips::VImage image = vips::VImage::new_from_file(png_path.c_str(), vips::VImage::option()->set("access", "sequential"));
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    // A three-band image gets an opaque alpha band; any band count other than four afterwards
    // throws and falls back to the square.
    if (image.bands() == 3) image = image.bandjoin_const({255});
    if (image.bands() != 4) throw std::runtime_error("unexpected bands");
    // Width and height are scaled separately, so a non-square picture is stretched: 256 × 128
    // gives a horizontal scale of 0.25 and a vertical scale of 0.5. The cast makes each band one
    // byte, so the buffer holds 4 bytes per pixel.
    image = image.resize(static_cast<double>(TRAY_ICON_SIZE) / image.width(),
                         vips::VImage::option()
                             ->set("vscale", static_cast<double>(TRAY_ICON_SIZE) / image.height())
                             ->set("kernel", VIPS_KERNEL_LANCZOS3))
                .cast(VIPS_FORMAT_UCHAR);
    // Rounding in the resize can leave a side off by one; that case also falls back.
    if (image.width() != TRAY_ICON_SIZE || image.height() != TRAY_ICON_SIZE) throw std::runtime_error("size");
    size_t size = 0;
    void* data = image.write_to_memory(&size);
    std::vector<uint8_t> rgba(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    // The buffer comes from the image library's allocator, so it is released with g_free once
    // copied.
    g_free(data);
    if (rgba.size() == bytes) return rgba;
  } catch (const std::exception&) {
  }
  // Reached after any exception or a buffer of the wrong size: every pixel gets the same colour
  // with alpha 255.
  std::vector<uint8_t> square(bytes);
  for (size_t i = 0; i < bytes; i += 4) {
    square[i] = 37;
    square[i + 1] = 99;
    square[i + 2] = 235;
    square[i + 3] = 255;
  }
  return square;
}

_TrayController::~_TrayController() {
  std::shared_ptr<platform::TrayIcon> icon;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    icon = icon_;
  }
  // The icon is stopped outside the lock before its thread is joined.
  try {
    if (icon) icon->stop();
  } catch (const std::exception&) {
  }
  if (icon_thread_.joinable()) icon_thread_.join();
}

void _TrayController::start(std::shared_ptr<NativeWindow> window) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    window_ = std::move(window);
  }
  // Off Windows, active_ stays false, so hide_to_tray returns false and the window really closes.
  if (platform::current_os() != platform::Os::Windows) return;
  try {
    platform::TrayIconSpec spec;
    spec.name = "kelo";
    spec.tooltip = support::APP_DISPLAY_NAME;
    spec.width = spec.height = TRAY_ICON_SIZE;
    spec.rgba = tray_icon_rgba((web_dir() / "icon.png").string());
    spec.menu.push_back({TRAY_SHOW_TEXT, true, [this] { _on_show(); }});
    spec.menu.push_back({TRAY_QUIT_TEXT, false, [this] { _on_quit(); }});
    std::shared_ptr<platform::TrayIcon> icon = platform::tray_facility()->create_icon(spec);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      icon_ = icon;
    }
    // The thread holds its own reference to the icon. An exception escaping a std::thread would
    // end the process, so it is printed instead.
    icon_thread_ = std::thread([icon] {
      try {
        icon->run();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "托盘图标出错：%s\n", e.what());
      }
    });
    // Set only once the icon and its thread exist; any exception earlier leaves the controller
    // inactive.
    active_ = true;
  } catch (const std::exception& e) {
    std::printf("托盘启动失败，按普通窗口运行: %s\n", e.what());
    std::fflush(stdout);
  }
}

bool _TrayController::hide_to_tray() {
  if (!active_ || quitting_) return false;
  std::shared_ptr<NativeWindow> window;
  std::shared_ptr<platform::TrayIcon> icon;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    window = window_;
    icon = icon_;
  }
  if (!window) return false;
  try {
    window->hide();
  } catch (const std::exception&) {
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked and set under one lock, so concurrent hides show the notice at most once.
    first = !notice_shown_;
    notice_shown_ = true;
  }
  if (first && icon) {
    try {
      icon->notify(support::APP_DISPLAY_NAME, TRAY_NOTICE);
    } catch (const std::exception&) {
    }
  }
  return true;
}

void _TrayController::_on_show() {
  std::shared_ptr<NativeWindow> window;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    window = window_;
  }
  try {
    if (window) window->show();
  } catch (const std::exception&) {
  }
}

void _TrayController::_on_quit() {
  // Set first, so any hide_to_tray from now on returns false instead of hiding the window again.
  quitting_ = true;
  std::shared_ptr<NativeWindow> window;
  std::shared_ptr<platform::TrayIcon> icon;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    window = window_;
    icon = icon_;
  }
  try {
    if (icon) icon->stop();
  } catch (const std::exception&) {
  }
  try {
    if (window) window->destroy();
  } catch (const std::exception&) {
  }
}

_TrayController& TRAY() {
  // Never deleted, so the destructor that joins the icon thread does not run during static
  // destruction.
  static _TrayController* controller = new _TrayController;  // lives as long as the process
  return *controller;
}

}  // namespace kelo::desktop

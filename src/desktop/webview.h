// The native web-view window (GTK and WebKitGTK here), behind a small interface so that no
// toolkit header reaches the rest of the program.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "desktop/window_api.h"

namespace kelo::desktop {

struct WebviewOptions {
  std::string title;
  std::string html;  // first content, shown before any address is loaded
  int width = 1280, height = 840;
  int min_width = WINDOW_MIN_WIDTH, min_height = WINDOW_MIN_HEIGHT;
  bool frameless = true;
  // Pages of this origin ("http://127.0.0.1:8770") and the built-in first page may use the
  // window-control object; any other page gets refusals, and the window does not navigate
  // away from it (other web addresses open in the system's browser).
  std::string app_origin;
};

// Whether a window can be shown at all (the toolkit starts and finds a display). Call on
// the thread that will run the event loop.
bool webview_toolkit_available();

// Creates the window, hands it to `on_window`, runs the event loop on the calling thread
// and calls `on_loop_started` once it runs. Returns when the window has been destroyed.
// `veto_close` is asked whenever the user closes the window: true keeps it open. An
// interrupt or termination signal closes the window as a close without veto would.
void run_webview(const WebviewOptions& options, _WindowControlApi& api, std::function<bool()> veto_close,
                 const std::function<void(std::shared_ptr<NativeWindow>)>& on_window,
                 std::function<void()> on_loop_started);

// The page-side name of the window-control object: `window.keloWindow.window_resize(…)`,
// each call returning a Promise. Elements with this class move the frameless window.
inline constexpr const char* PAGE_BRIDGE_NAME = "keloWindow";
inline constexpr const char* PAGE_DRAG_CLASS = "kelo-drag-region";

}  // namespace kelo::desktop

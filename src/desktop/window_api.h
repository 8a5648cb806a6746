// The window-control object the desktop page calls (minimise, maximise, close, size,
// resize with a fixed corner), over a native window the toolkit provides. Every operation
// is a no-op with an empty result until a window is attached, and page input that is not
// what an operation expects never reaches the window.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json_util.h"

namespace kelo::desktop {

inline constexpr int WINDOW_MIN_WIDTH = 1024;
inline constexpr int WINDOW_MIN_HEIGHT = 680;

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// What the shell needs of a native window. Implementations may be called from any thread.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual void minimize() = 0;
  virtual bool is_maximized() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void show() = 0;  // shown and restored (also from minimised)
  virtual void hide() = 0;
  virtual void destroy() = 0;
  virtual WindowGeometry geometry() = 0;
  virtual void move_resize(const WindowGeometry& geometry) = 0;
  virtual void load_url(const std::string& url) = 0;
  // Runs `script` in the page and returns its value as JSON text (tests act as the page
  // with it). Must not be called from the toolkit's own thread.
  virtual std::string run_script(const std::string& script) = 0;
};

// Decides whether hiding replaces closing (the tray); see tray.h.
using CloseInterceptor = std::function<bool()>;

class _WindowControlApi {
 public:
  explicit _WindowControlApi(CloseInterceptor hide_to_tray = {});

  void attach(std::shared_ptr<NativeWindow> window);
  void detach();

  void window_minimize();
  bool window_is_maximized();
  bool window_toggle_maximize();
  void window_close();
  Json window_get_size();
  // `width` and `height` as the page sent them: a value that is not a number does nothing.
  void window_resize(const Json& width, const Json& height, const Json& anchor);

  // Runs one page call {"name": operation, "args": [...]} and returns its result (null for
  // operations without one). An unknown operation or malformed call throws ValueError.
  Json call(const Json& request);
  // The operation names the page may call, in a fixed order.
  static const std::vector<std::string>& operation_names();

 private:
  std::shared_ptr<NativeWindow> window();

  CloseInterceptor hide_to_tray_;
  std::mutex mutex_;  // guards window_ (page calls and the tray thread come from different threads)
  std::shared_ptr<NativeWindow> window_;
};

// The geometry `window_resize` asks for: each side raised to its minimum, the corner named
// by `anchor` ("nw", "ne", "sw", "se"; anything else counts as "nw") kept where it is.
WindowGeometry anchored_resize(const WindowGeometry& current, int width, int height, const std::string& anchor);

}  // namespace kelo::desktop

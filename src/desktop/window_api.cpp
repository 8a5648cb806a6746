/*
 * Routes the page's named window requests to operations that each copy the attached native window
 * pointer under the mutex and then act on it outside the lock. Resize input passes through
 * page_dimension, which refuses anything that is not a finite number, and then through
 * anchored_resize, which enforces the minimum size and keeps the chosen corner fixed. Until
 * attach() is called, every operation leaves the window untouched and returns its empty result.
 */
#include "desktop/window_api.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/errors.h"

namespace kelo::desktop {

namespace window_api_detail {

// A page number: a JSON number, or text holding one (as a form field would send it).
// Absurd sizes are capped so the arithmetic cannot overflow.
std::optional<int> page_dimension(const Json& value) {
  double number = 0;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    // Both an empty parse and trailing text are refused, so "12px" gives nothing while " 800"
    // gives 800, since strtod skips leading whitespace.
    if (end == text.c_str() || *end != '\0') return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(number)) return std::nullopt;
  constexpr double LIMIT = 1 << 20;
  // Fractions are dropped toward zero before the cap, so "1500.7" gives 1500 and 1e9 gives
  // 1048576; negative sizes pass through here and are raised to the minimum later.
  return static_cast<int>(std::clamp(std::trunc(number), -LIMIT, LIMIT));
}

}  // namespace window_api_detail

WindowGeometry anchored_resize(const WindowGeometry& current, int width, int height, const std::string& anchor) {
  WindowGeometry next = current;
  next.width = std::max(width, WINDOW_MIN_WIDTH);
  next.height = std::max(height, WINDOW_MIN_HEIGHT);
  const bool right = anchor == "ne" || anchor == "se";
  const bool bottom = anchor == "sw" || anchor == "se";
  // Keeping the right edge: with x 100 and width 1200, a request for 1100 gives x 200, so x +
  // width stays 1300; a request for 500 is first raised to 1024, which gives x 276.
  if (right) next.x = current.x + current.width - next.width;
  if (bottom) next.y = current.y + current.height - next.height;
  return next;
}

_WindowControlApi::_WindowControlApi(CloseInterceptor hide_to_tray) : hide_to_tray_(std::move(hide_to_tray)) {}

void _WindowControlApi::attach(std::shared_ptr<NativeWindow> window) {
  std::lock_guard<std::mutex> lock(mutex_);
  window_ = std::move(window);
}

void _WindowControlApi::detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  window_.reset();
}

// Returns a copy of the pointer, so a detach on another thread while an operation runs cannot
// destroy the window under it, and no native call runs while the mutex is held.
std::shared_ptr<NativeWindow> _WindowControlApi::window() {
  std::lock_guard<std::mutex> lock(mutex_);
  return window_;
}

void _WindowControlApi::window_minimize() {
  if (auto w = window()) w->minimize();
}

bool _WindowControlApi::window_is_maximized() {
  auto w = window();
  if (!w) return false;
  // A native failure reads as not maximised, which also makes window_toggle_maximize choose to
  // maximise.
  try {
    return w->is_maximized();
  } catch (const std::exception&) {
    return false;
  }
}

bool _WindowControlApi::window_toggle_maximize() {
  auto w = window();
  if (!w) return false;
  if (window_is_maximized()) {
    w->unmaximize();
    return false;
  }
  w->maximize();
  return true;
}

void _WindowControlApi::window_close() {
  auto w = window();
  if (!w) return;
  // An interceptor that returns true has hidden the window instead, so the window is left alive;
  // with no interceptor the window is always destroyed.
  if (hide_to_tray_ && hide_to_tray_()) return;
  w->destroy();
}

Json _WindowControlApi::window_get_size() {
  Json size = Json::object();
  size["w"] = 0;
  size["h"] = 0;
  if (auto w = window()) {
    WindowGeometry g = w->geometry();
    size["w"] = g.width;
    size["h"] = g.height;
  }
  return size;
}

void _WindowControlApi::window_resize(const Json& width, const Json& height, const Json& anchor) {
  auto w = window();
  if (!w) return;
  std::optional<int> wanted_width = window_api_detail::page_dimension(width);
  std::optional<int> wanted_height = window_api_detail::page_dimension(height);
  // Both sizes must parse, so one bad value drops the whole resize rather than changing only one
  // side.
  if (!wanted_width || !wanted_height) return;
  const std::string corner = anchor.is_string() ? anchor.get<std::string>() : "nw";
  w->move_resize(anchored_resize(w->geometry(), *wanted_width, *wanted_height, corner));
}

const std::vector<std::string>& _WindowControlApi::operation_names() {
  static const std::vector<std::string> names = {"window_minimize", "window_is_maximized", "window_toggle_maximize",
                                                 "window_close",    "window_get_size",     "window_resize"};
  return names;
}

Json _WindowControlApi::call(const Json& request) {
  if (!request.is_object() || !request.contains("name") || !request["name"].is_string())
    throw ValueError("window call without an operation name");
  const std::string name = request["name"].get<std::string>();
  const Json args = request.contains("args") && request["args"].is_array() ? request["args"] : Json::array();
  auto arg = [&](size_t i, const Json& fallback) { return i < args.size() ? args[i] : fallback; };
  // The comma expression runs the operation and returns JSON null for operations that have no
  // result.
  if (name == "window_minimize") return window_minimize(), Json();
  if (name == "window_is_maximized") return window_is_maximized();
  if (name == "window_toggle_maximize") return window_toggle_maximize();
  if (name == "window_close") return window_close(), Json();
  if (name == "window_get_size") return window_get_size();
  if (name == "window_resize") return window_resize(arg(0, Json()), arg(1, Json()), arg(2, Json("nw"))), Json();
  throw ValueError("unknown window operation: " + name);
}

}  // namespace kelo::desktop

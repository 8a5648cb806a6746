// The routes that serve the machine the service runs on: the front end's preferences
// (local machine only), launch at login, the automatic re-index switch, opening a web link
// in the system browser and the macOS Full Disk Access settings page.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/library_config.h"
#include "core/client_prefs.h"
#include "core/runtime_log.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "platform/launch_at_login.h"
#include "platform/os.h"
#include "platform/process.h"
#include "service/handler.h"
#include "service/net.h"
#include "service/route_areas.h"
#include "service/server.h"

namespace kelo::service {

namespace prefs_routes_detail {

// Opened with the macOS `open` command to show the Full Disk Access pane of the system settings.
constexpr const char* FDA_SETTINGS_URL = "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFilesystem";

// The body as an object, or none after answering 400 "参数错误".
std::optional<Json> body_or_refuse(Handler& h) {
  try {
    return h.read_json_body();
  } catch (const std::exception&) {
    h.send_error(400, "参数错误");
    return std::nullopt;
  }
}

// Where the server listens, as launch at login is to start it again: a wildcard or empty
// host becomes "0.0.0.0"; the port is the one actually bound.
std::pair<std::string, int> startup_host_port() {
  auto [host, port] = bound_address();
  if (host.empty() || host == "::") host = "0.0.0.0";
  return {host, port};
}

Json auto_index_payload(Handler& h) {
  Json out = Json::object();
  // enabled is the live switch held by the app state. interval_sec comes from the settings and
  // these routes never change it.
  out["enabled"] = h.state()->get_auto_index_enabled();
  out["interval_sec"] = settings().auto_index_interval_seconds;
  return out;
}

}  // namespace prefs_routes_detail

using namespace prefs_routes_detail;

void handle_get_client_prefs(Handler& h) {
  Json out = Json::object();
  // A caller from another machine gets an empty prefs object rather than an error.
  out["prefs"] = is_local_client(h.client_address()) ? read_client_prefs() : Json::object();
  h.send_json(out);
}

void handle_post_client_prefs(Handler& h) {
  // The local-machine check comes before the body is read, so other clients get 403 whatever they
  // send.
  if (!is_local_client(h.client_address())) return h.send_error(403, "仅本机可修改本机偏好");
  std::optional<Json> body = body_or_refuse(h);
  if (!body) return;
  // The key is taken in its JSON text form and trimmed, then checked against the allowed keys.
  const std::string key(trim_whitespace(json_text_form(body->value("key", Json()))));
  if (!is_valid_client_pref_key(key)) return h.send_error(400, "无效的键");
  const Json value = body->value("value", Json());
  // A null or absent value passes no value to update_client_pref; any other JSON value is stored
  // as its text form.
  update_client_pref(key, value.is_null() ? std::nullopt : std::optional<std::string>(json_text_form(value)));
  h.send_json(Json{{"ok", true}});
}

void handle_get_startup(Handler& h) {
  if (!h.require_auth()) return;
  auto [host, port] = startup_host_port();
  h.send_json(platform::read_startup_status(host, port));
}

void handle_post_startup(Handler& h) {
  if (!h.require_auth()) return;
  std::optional<Json> body = body_or_refuse(h);
  if (!body) return;
  // A missing `enabled` field reaches json_truth as null.
  const bool enabled = json_truth(body->value("enabled", Json()));
  // The host and port recorded for login start are the ones this server is bound to right now.
  auto [host, port] = startup_host_port();
  Json status;
  try {
    status = platform::set_startup_enabled(enabled, host, port);
  } catch (const std::exception& e) {
    // A failure from the platform layer becomes a 400 carrying its own message.
    return h.send_error(400, e.what());
  }
  Json fields = Json::object();
  fields["enabled"] = status.value("enabled", false);
  // The log records the platform's `path` field as launch_agent, or empty text when that field is
  // absent.
  fields["launch_agent"] = status.value("path", "");
  fields["client"] = h.client_address();
  write_runtime_log("info", "startup_updated", "开机启动设置已更新", fields);
  h.send_json(status);
}

void handle_get_auto_index(Handler& h) {
  if (!h.require_auth()) return;
  h.send_json(auto_index_payload(h));
}

void handle_post_auto_index(Handler& h) {
  if (!h.require_auth()) return;
  std::optional<Json> body = body_or_refuse(h);
  if (!body) return;
  const bool enabled = json_truth(body->value("enabled", Json()));
  h.state()->set_auto_index_enabled(enabled);
  Json fields = Json::object();
  fields["enabled"] = enabled;
  fields["client"] = h.client_address();
  write_runtime_log("info", "auto_index_toggled", std::string("自动索引开关已") + (enabled ? "打开" : "关闭"), fields);
  Json out = auto_index_payload(h);
  // The message follows the state read back after the change, not the value in the request.
  out["message"] = out["enabled"].get<bool>() ? "已打开自动更新" : "已关闭自动更新";
  h.send_json(out);
}

void handle_open_url(Handler& h) {
  std::optional<Json> body = body_or_refuse(h);
  if (!body) return;
  const Json& raw = body->value("url", Json());
  // Only a string url is taken; any other type becomes empty text and is refused below.
  const std::string url(trim_whitespace(raw.is_string() ? raw.get<std::string>() : std::string()));
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
    return h.send_error(400, "只允许打开 http(s) 链接");
  const std::string error = platform::open_with_system(url);
  // An empty string from open_with_system counts as success; any other text is reported in a 500.
  if (!error.empty()) return h.send_error(500, "打开失败：" + error);
  h.send_json(Json{{"ok", true}});
}

void handle_open_fda_settings(Handler& h) {
  if (platform::current_os() != platform::Os::MacOS) return h.send_error(400, "仅 macOS 需要此设置");
  // The command goes as an argument list, and an empty error string counts as success.
  const std::string error = platform::launch_detached({"open", FDA_SETTINGS_URL});
  if (!error.empty()) return h.send_error(500, "打开设置失败：" + error);
  h.send_json(Json{{"ok", true}});
}

}  // namespace kelo::service

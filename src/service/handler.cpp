/*
 * Puts the HTTP library's request and response behind Handler and keeps the process-wide AppState
 * pointer behind a mutex. Every response goes through send_bytes, which picks the Cache-Control
 * value and marks the handler as answered. The signed-in user is looked up at most once per
 * handler and reused by the gates. A gate that returns false has already sent the error, so the
 * route must stop there.
 */
#include "service/handler.h"

#include <httplib.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "accounts/cloud.h"
#include "accounts/login_throttle.h"
#include "accounts/sessions.h"
#include "accounts/user_store.h"
#include "core/errors.h"
#include "core/text_util.h"
#include "service/route_areas.h"

namespace kelo::service {

namespace {

std::mutex g_state_mutex;  // guards g_state (replaced when the service is created again)
std::shared_ptr<AppState> g_state;


}  // namespace

// Returns a copy of the pointer taken under the lock, so a caller keeps its state alive even if
// install_app_state replaces it meanwhile.
std::shared_ptr<AppState> installed_app_state() {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  return g_state;
}

void install_app_state(std::shared_ptr<AppState> state) {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  g_state = std::move(state);
}

Handler::Handler(const httplib::Request& request, httplib::Response& response)
    : request_(request), response_(response) {}

Handler::~Handler() = default;

const std::string& Handler::method() const { return request_.method; }
const std::string& Handler::path() const { return request_.path; }

std::string Handler::client_address() const { return std::string(trim_whitespace(request_.remote_addr)); }

std::string Handler::header(std::string_view name) const {
  return request_.get_header_value(std::string(name).c_str());
}

std::optional<std::string> Handler::query(std::string_view name) const {
  auto it = request_.params.find(std::string(name));
  if (it == request_.params.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<AppState> Handler::state() const {
  std::shared_ptr<AppState> state = installed_app_state();
  if (!state) throw RuntimeError("App state is not initialized");
  return state;
}

void Handler::send_bytes(std::string body, std::string_view content_type, int status,
                         std::optional<std::string> cache_control, const HeaderList& extra) {
  std::string type(content_type);
  if (!cache_control) {
    // For example "application/json; charset=utf-8" gets "no-store", while "image/jpeg" may be
    // cached publicly for one day.
    bool no_store = type.starts_with("application/json") || type.starts_with("text/html");
    cache_control = no_store ? "no-store" : "public, max-age=86400";
  }
  response_.status = status;
  response_.set_header("Cache-Control", *cache_control);
  // Extra headers are emplaced one by one, so repeated keys such as several Set-Cookie lines all
  // stay, in the given order.
  for (const auto& [key, value] : extra) response_.headers.emplace(key, value);
  response_.set_content(std::move(body), type.c_str());
  responded_ = true;
}

void Handler::send_json(const Json& value, int status, const HeaderList& extra) {
  send_bytes(dump_json_compact(value), "application/json; charset=utf-8", status, std::nullopt, extra);
}

void Handler::send_text(std::string_view html, int status) {
  send_bytes(std::string(html), "text/html; charset=utf-8", status);
}

void Handler::send_error(int status, std::string_view message, std::string_view code) {
  Json body = Json::object();
  body["error"] = std::string(message);
  if (!code.empty()) body["code"] = std::string(code);
  send_json(body, status);
}

const std::string& Handler::read_body() const {
  // The server has already refused bodies above the limit and read the rest whole; what is
  // left to check is that the length header says what a length must.
  std::string length = std::string(trim_whitespace(header("Content-Length")));
  // An absent header passes. "120" passes, while "-1", " 1 2" or "1e3" throw.
  if (!length.empty() && length.find_first_not_of("0123456789") != std::string::npos)
    throw ValueError("invalid literal for int() with base 10: '" + length + "'");
  return request_.body;
}

Json Handler::read_json_body() const {
  const std::string& body = read_body();
  // An empty body reads as an empty object, so routes whose fields are all optional work without a
  // body.
  if (body.empty()) return Json::object();
  Json value = parse_json(body);
  if (!value.is_object()) throw ValueError("JSON 内容必须是对象");
  return value;
}

FormParts Handler::parse_multipart() const {
  // X-Kelo-Content-Type, when present, wins over Content-Type.
  std::string type = header("X-Kelo-Content-Type");
  if (type.empty()) type = header("Content-Type");
  return service::parse_multipart(type, read_body());
}

std::string Handler::session_token() const {
  return accounts::session_token_from_cookie(header("Cookie"));
}

std::optional<Json> Handler::current_user() {
  // The flag is set before the lookup, so a lookup that throws is not retried within the same
  // request. Cloud mode asks the cloud account service; otherwise the session cookie's token is
  // looked up locally.
  if (!user_looked_up_) {
    user_looked_up_ = true;
    try {
      std::optional<Json> user;
      if (accounts::cloud_mode_enabled()) {
        user = accounts::cloud_current_user(*this);
      } else {
        std::string token = session_token();
        if (!token.empty()) user = accounts::session_user(token);
      }
      // A result that is not a JSON object is dropped and reads as signed out.
      if (user && user->is_object()) user_ = std::make_unique<Json>(std::move(*user));
    } catch (const std::exception&) {
      user_.reset();  // a gate never fails the request: anything odd reads as signed out
    }
  }
  if (!user_) return std::nullopt;
  return *user_;
}

bool Handler::is_admin_user() {
  std::optional<Json> user = current_user();
  return user && user->value("role", "") == "admin";
}

bool Handler::require_auth() {
  if (current_user()) return true;
  send_error(401, "请先登录");
  return false;
}

bool Handler::require_admin() {
  std::optional<Json> user = current_user();
  if (!user) {
    send_error(401, "请先登录");
    return false;
  }
  // A role that is missing or not a string gets 403, the same as a non-admin role.
  const Json& role = (*user)["role"];
  if (!role.is_string() || role.get<std::string>() != "admin") {
    send_error(403, "需要管理员权限");
    return false;
  }
  // An admin still on the default password is refused with the code must_change_password. With an
  // empty key or no stored entry, the check is skipped and access is granted.
  std::string key = accounts::user_store_key(*user);
  if (!key.empty()) {
    Json store = accounts::read_users();
    const Json& users = store["users"];
    auto it = users.find(key);
    if (it != users.end() && it->is_object() && accounts::admin_password_is_default(*it)) {
      send_error(403, "请先修改默认管理员密码，再进行管理操作", "must_change_password");
      return false;
    }
  }
  return true;
}

bool Handler::check_login_throttle(const std::string& key) {
  // Any remaining lock time above zero answers 429; zero or less lets the login attempt go ahead.
  long remaining = accounts::login_block_remaining(key);
  if (remaining <= 0) return true;
  send_error(429, accounts::login_throttle_message(remaining));
  return false;
}

void send_not_implemented(Handler& h) { h.send_error(501, "当前版本尚未提供这项功能"); }

}  // namespace kelo::service

// One request of the web service and everything a route does with it: the state, the
// request's body, JSON and multipart form, the signed-in user and the access gates, and the
// responses in the house form (JSON errors, cache-control rules). The HTTP library stays
// behind this class, so route files need neither its header nor its types.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_util.h"
#include "service/multipart.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kelo {
class AppState;
}

namespace kelo::service {

inline constexpr const char* SERVER_NAME = "SharedImageSearch/1.0";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The process-wide application state the service created ("" before it exists).
std::shared_ptr<AppState> installed_app_state();
void install_app_state(std::shared_ptr<AppState> state);

class Handler {
 public:
  Handler(const httplib::Request& request, httplib::Response& response);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // The request.
  const std::string& method() const;
  const std::string& path() const;  // URL path without the query string
  std::string client_address() const;
  std::string header(std::string_view name) const;  // "" when absent
  // A query parameter, percent-decoded; none when absent.
  std::optional<std::string> query(std::string_view name) const;

  // The application state; throws RuntimeError "App state is not initialized" before the
  // service has created it.
  std::shared_ptr<AppState> state() const;

  // Responses. Cache-Control: the given value, else "no-store" for JSON and HTML, else one
  // day. Extra headers follow in their order (Set-Cookie among them).
  void send_bytes(std::string body, std::string_view content_type, int status = 200,
                  std::optional<std::string> cache_control = std::nullopt, const HeaderList& extra = {});
  void send_json(const Json& value, int status = 200, const HeaderList& extra = {});
  void send_text(std::string_view html, int status = 200);
  // {"error": message} or {"error": message, "code": code}.
  void send_error(int status, std::string_view message, std::string_view code = {});
  bool responded() const { return responded_; }

  // The body. read_body throws ValueError when Content-Length is not a non-negative
  // integer; read_json_body gives {} for an empty body, throws ValueError "JSON 内容必须是对象"
  // for a non-object and passes parse errors (ValueError) on.
  const std::string& read_body() const;
  Json read_json_body() const;
  // The body's multipart fields (a later part of the same name wins); empty when the body
  // is not multipart.
  FormParts parse_multipart() const;

  // Sign-in.
  std::string session_token() const;
  std::optional<Json> current_user();
  bool is_admin_user();
  bool require_auth();   // false after answering 401
  bool require_admin();  // false after answering 401 or 403
  // False after answering 429 "失败次数过多，请 {minutes} 分钟后再试" while `key` is locked.
  bool check_login_throttle(const std::string& key);

  // The raw objects, for the few places that must reach the HTTP library (forwarding).
  const httplib::Request& raw_request() const { return request_; }
  httplib::Response& raw_response() { return response_; }

 private:
  const httplib::Request& request_;
  httplib::Response& response_;
  bool responded_ = false;
  bool user_looked_up_ = false;
  std::unique_ptr<Json> user_;  // the signed-in user once looked up; null when none
};


}  // namespace kelo::service

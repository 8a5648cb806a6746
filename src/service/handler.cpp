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

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Parameter `name` of a header value such as `form-data; name="image"; filename="a.png"`.
std::optional<std::string> header_parameter(std::string_view value, std::string_view name) {
  size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = value.substr(pos + 1);
    size_t eq = rest.find('=');
    size_t semi = rest.find(';');
    if (eq == std::string_view::npos) return std::nullopt;
    if (semi != std::string_view::npos && semi < eq) {
      pos += 1 + semi;
      continue;
    }
    std::string key = ascii_lower(trim_whitespace(rest.substr(0, eq)));
    std::string_view raw = trim_whitespace(rest.substr(eq + 1));
    std::string val;
    size_t consumed;
    if (!raw.empty() && raw.front() == '"') {
      size_t i = 1;
      for (; i < raw.size() && raw[i] != '"'; ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        val.push_back(raw[i]);
      }
      consumed = i + 1;
    } else {
      size_t end = raw.find(';');
      val = std::string(trim_whitespace(raw.substr(0, end)));
      consumed = end == std::string_view::npos ? raw.size() : end;
    }
    if (key == ascii_lower(name)) return val;
    size_t offset = static_cast<size_t>(raw.data() - value.data()) + consumed;
    if (offset >= value.size()) return std::nullopt;
    pos = value.find(';', offset);
  }
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_base64(std::string_view in) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else continue;  // line breaks, padding
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

std::string decode_quoted_printable(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '=') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 1 < in.size() && (in[i + 1] == '\n' || in[i + 1] == '\r')) {  // soft line break
      i += (in[i + 1] == '\r' && i + 2 < in.size() && in[i + 2] == '\n') ? 2 : 1;
      continue;
    }
    int hi = i + 1 < in.size() ? hex_value(in[i + 1]) : -1;
    int lo = i + 2 < in.size() ? hex_value(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      out.push_back('=');
      continue;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::shared_ptr<AppState> installed_app_state() {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  return g_state;
}

void install_app_state(std::shared_ptr<AppState> state) {
  std::lock_guard<std::mutex> lock(g_state_mutex);
  g_state = std::move(state);
}

FormParts parse_multipart(std::string_view content_type, std::string_view body) {
  FormParts parts;
  if (!starts_with(ascii_lower(trim_whitespace(content_type)), "multipart/")) return parts;
  std::optional<std::string> boundary = header_parameter(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200) return parts;
  const std::string delimiter = "--" + *boundary;
  size_t pos = body.find(delimiter);
  while (pos != std::string_view::npos) {
    size_t after = pos + delimiter.size();
    if (body.substr(after, 2) == "--") break;  // closing delimiter
    size_t header_start = body.find('\n', after);
    if (header_start == std::string_view::npos) break;
    ++header_start;
    size_t next = body.find("\r\n" + delimiter, header_start);
    size_t data_end = next;
    if (next == std::string_view::npos) {
      next = body.find("\n" + delimiter, header_start);
      data_end = next;
    } else {
      next += 0;
    }
    if (next == std::string_view::npos) break;  // unterminated part: ignored
    std::string_view part = body.substr(header_start, data_end - header_start);
    size_t blank = part.find("\r\n\r\n");
    size_t skip = 4;
    if (blank == std::string_view::npos) {
      blank = part.find("\n\n");
      skip = 2;
    }
    std::string_view head = blank == std::string_view::npos ? part : part.substr(0, blank);
    std::string_view data = blank == std::string_view::npos ? std::string_view() : part.substr(blank + skip);
    std::optional<std::string> name, filename;
    std::string type = "text/plain", encoding;
    size_t line_start = 0;
    while (line_start < head.size()) {
      size_t line_end = head.find('\n', line_start);
      if (line_end == std::string_view::npos) line_end = head.size();
      std::string_view line = trim_whitespace(head.substr(line_start, line_end - line_start));
      line_start = line_end + 1;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string key = ascii_lower(trim_whitespace(line.substr(0, colon)));
      std::string_view value = trim_whitespace(line.substr(colon + 1));
      if (key == "content-disposition") {
        name = header_parameter(value, "name");
        filename = header_parameter(value, "filename");
      } else if (key == "content-type") {
        type = std::string(value);
      } else if (key == "content-transfer-encoding") {
        encoding = ascii_lower(value);
      }
    }
    if (name) {
      std::string bytes;
      if (encoding == "base64") bytes = decode_base64(data);
      else if (encoding == "quoted-printable") bytes = decode_quoted_printable(data);
      else bytes = std::string(data);
      parts[*name] = FormPart{filename, type, std::move(bytes)};
    }
    pos = body.find(delimiter, data_end);
  }
  return parts;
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
    bool no_store = starts_with(type, "application/json") || starts_with(type, "text/html");
    cache_control = no_store ? "no-store" : "public, max-age=86400";
  }
  response_.status = status;
  response_.set_header("Cache-Control", *cache_control);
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
  if (!length.empty() && length.find_first_not_of("0123456789") != std::string::npos)
    throw ValueError("invalid literal for int() with base 10: '" + length + "'");
  return request_.body;
}

Json Handler::read_json_body() const {
  const std::string& body = read_body();
  if (body.empty()) return Json::object();
  Json value = parse_json(body);
  if (!value.is_object()) throw ValueError("JSON 内容必须是对象");
  return value;
}

FormParts Handler::parse_multipart() const {
  std::string type = header("X-Kelo-Content-Type");
  if (type.empty()) type = header("Content-Type");
  return service::parse_multipart(type, read_body());
}

std::string Handler::session_token() const {
  return accounts::session_token_from_cookie(header("Cookie"));
}

std::optional<Json> Handler::current_user() {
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
  const Json& role = (*user)["role"];
  if (!role.is_string() || role.get<std::string>() != "admin") {
    send_error(403, "需要管理员权限");
    return false;
  }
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
  long remaining = accounts::login_block_remaining(key);
  if (remaining <= 0) return true;
  send_error(429, accounts::login_throttle_message(remaining));
  return false;
}

void send_not_implemented(Handler& h) { h.send_error(501, "当前版本尚未提供这项功能"); }

}  // namespace kelo::service

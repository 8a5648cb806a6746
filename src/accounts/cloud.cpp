/*
 * Decides whether accounts are handled centrally, and talks to the central account service over
 * plain HTTP or verified HTTPS. cloud_base_url resolves the address on every call from the
 * built-in address and the settings value. cloud_http splits that address into the origin the
 * client connects to and a path prefix put before every target. forward_to_cloud relays whole
 * account requests through cloud_http. cloud_auth_info asks /api/auth-status for a session token
 * and keeps the answers in a locked cache keyed by session_key, which any forwarded reply carrying
 * Set-Cookie empties. cloud_current_user reads the signed-in user out of that answer.
 */
#include "accounts/cloud.h"

#include <httplib.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "accounts/clock.h"
#include "accounts/sessions.h"
#include "core/errors.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "service/handler.h"

#ifndef KELO_BUILT_IN_CLOUD_URL
// An empty built-in address leaves the choice to the settings value in _resolve_cloud_url.
#define KELO_BUILT_IN_CLOUD_URL ""
#endif

namespace kelo::accounts {

const char* const APP_CLOUD_URL = KELO_BUILT_IN_CLOUD_URL;

namespace cloud_detail {

// One cached /api/auth-status answer. fetched_at is an accounts_now() reading, compared both with
// the 60-second reuse window and with the 12-hour grace window.
struct CachedAuth {
  Json answer;
  double fetched_at;
};

// _CLOUD_AUTH_CACHE_LOCK guards _CLOUD_AUTH_CACHE: session_key(token) → the central auth
// answer and when it was fetched. Never held across a request to the central service.
std::mutex _CLOUD_AUTH_CACHE_LOCK;
std::map<std::string, CachedAuth> _CLOUD_AUTH_CACHE;

// Guards g_test_ca_file, the certificate file tests trust instead of the system's ones.
std::mutex g_ca_mutex;
std::string g_test_ca_file;

// Matches after lowercasing, so "OFF" and "None" count; surrounding spaces must already have been
// trimmed by the caller.
bool is_off_word(std::string_view value) {
  std::string lower = ascii_lower(value);
  return lower == "local" || lower == "none" || lower == "off";
}

// Strips every trailing slash, so "x/y//" becomes "x/y" and a target starting with "/" joins
// without a doubled slash.
std::string without_trailing_slashes(std::string_view value) {
  std::string out(value);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Final status codes of the HTTP registry; informational ones cannot end an answer.
bool is_standard_status(int status) {
  // A function-local static, so the set is built once, on the first call.
  static const std::set<int> codes = {200, 201, 202, 203, 204, 205, 206, 207, 208, 226, 300, 301, 302, 303,
                                      304, 305, 307, 308, 400, 401, 402, 403, 404, 405, 406, 407, 408, 409,
                                      410, 411, 412, 413, 414, 415, 416, 417, 418, 421, 422, 423, 424, 425,
                                      426, 428, 429, 431, 451, 500, 501, 502, 503, 504, 505, 506, 507, 508,
                                      510, 511};
  return codes.count(status) > 0;
}

// The system's certificate authorities, as OpenSSL was built to find them.
std::pair<std::string, std::string> trusted_ca_paths() {
  {
    // A test file, when set, replaces both paths and is returned with no directory.
    std::lock_guard lock(g_ca_mutex);
    if (!g_test_ca_file.empty()) return {g_test_ca_file, ""};
  }
  // These are OpenSSL's compiled-in default locations, which need not exist on this machine.
  std::string file = X509_get_default_cert_file();
  std::string dir = X509_get_default_cert_dir();
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) file.clear();  // the client then reads the folder
  return {file, dir};
}

}  // namespace cloud_detail

using namespace cloud_detail;

// Compares lowercased copies, so "set-cookie" and "Set-Cookie" are one key of CloudReply::headers.
bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
  return ascii_lower(a) < ascii_lower(b);
}

// The built-in address wins whenever it is non-empty and not an off word, even when the
// environment value is set; an off word in the built-in address falls through to the environment.
// E.g. built-in "off" and environment " x/ " give "x".
std::string _resolve_cloud_url(std::string_view built_in, std::string_view environment) {
  std::string_view fixed = trim_whitespace(built_in);
  if (!fixed.empty() && !is_off_word(fixed)) return without_trailing_slashes(fixed);
  std::string_view env = trim_whitespace(environment);
  if (env.empty() || is_off_word(env)) return "";
  return without_trailing_slashes(env);
}

// Recomputed on every call rather than stored.
std::string cloud_base_url() { return _resolve_cloud_url(APP_CLOUD_URL, settings().cloud_url); }

bool cloud_mode_enabled() { return !cloud_base_url().empty(); }

// Exact match on the path alone, with no prefix matching: "/api/users/1" is not in the set.
bool is_cloud_proxy_path(const std::string& path) {
  static const std::set<std::string> paths = {
      "/api/login",    "/api/logout",      "/api/reset-password", "/api/change-password", "/api/auth-status",
      "/api/login-qr", "/api/profile",     "/api/user-update",    "/api/users",           "/api/account-delete",
      "/api/feedback", "/api/feedback-reply", "/api/tutorial"};
  return paths.count(path) > 0;
}

CloudReply cloud_http(const std::string& method, const std::string& target, const std::string& cookie,
                      const std::string& body, const std::string& content_type) {
  const std::string base = cloud_base_url();
  // "scheme://host[:port]" goes to the client; a path after it prefixes every target.
  size_t scheme_end = base.find("://");
  // A base without "://", or with another scheme, is refused before any connection is made.
  if (scheme_end == std::string::npos) throw OSError("unknown url type: " + base);
  std::string scheme = ascii_lower(base.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") throw OSError("unknown url type: " + base);
  size_t path_start = base.find('/', scheme_end + 3);
  std::string origin = path_start == std::string::npos ? base : base.substr(0, path_start);
  std::string prefix = path_start == std::string::npos ? "" : base.substr(path_start);

  httplib::Client client(origin);
  if (!client.is_valid()) throw OSError("invalid central address: " + base);
  if (scheme == "https") {
    // Certificate settings are applied only for https.
    auto [file, dir] = trusted_ca_paths();
    client.set_ca_cert_path(file, dir);
    client.enable_server_certificate_verification(true);
  }
  // The client never consults proxy settings; the path goes out exactly as received.
  client.set_connection_timeout(CLOUD_HTTP_TIMEOUT_SECONDS, 0);
  client.set_read_timeout(CLOUD_HTTP_TIMEOUT_SECONDS, 0);
  client.set_write_timeout(CLOUD_HTTP_TIMEOUT_SECONDS, 0);
  client.set_url_encode(false);
  // The body comes back as received, without decompression, and a redirect comes back as a 3xx
  // reply instead of being followed.
  client.set_decompress(false);
  client.set_follow_location(false);

  httplib::Request request;
  request.method = method;
  request.path = prefix + target;
  if (!cookie.empty()) request.headers.emplace("Cookie", cookie);
  if (!content_type.empty()) request.headers.emplace("Content-Type", content_type);
  request.body = body;
  httplib::Result result = client.send(request);
  if (!result) throw OSError("central account service unreachable: " + httplib::to_string(result.error()));
  CloudReply reply;
  reply.status = result->status;
  for (const auto& [name, value] : result->headers) reply.headers[name] = value;
  reply.body = result->body;
  return reply;
}

void cloud_cache_clear() {
  std::lock_guard lock(_CLOUD_AUTH_CACHE_LOCK);
  _CLOUD_AUTH_CACHE.clear();
}

// A fresh cache hit returns at once. Otherwise the service is asked, and only an answer that was
// received and parsed replaces the cache entry. An empty token has no key, so it is asked every
// time and never cached.
Json cloud_auth_info(const std::string& token) {
  const double now = accounts_now();
  const std::string key = token.empty() ? "" : session_key(token);
  std::optional<CachedAuth> cached;
  if (!key.empty()) {
    std::lock_guard lock(_CLOUD_AUTH_CACHE_LOCK);
    auto it = _CLOUD_AUTH_CACHE.find(key);
    if (it != _CLOUD_AUTH_CACHE.end()) cached = it->second;
  }
  // Example: an answer fetched at 1000.0 is reused at 1059.9, and the service is asked again at
  // 1060.0.
  if (cached && now - cached->fetched_at < CLOUD_AUTH_CACHE_TTL) return cached->answer;

  std::optional<Json> answer;
  try {
    CloudReply reply = cloud_http("GET", "/api/auth-status", token.empty() ? "" : std::string(SESSION_COOKIE_NAME) + "=" + token);
    // A blank body counts as an answer, the empty object. It is cached, and cloud_current_user
    // reads it as signed out.
    if (trim_whitespace(reply.body).empty()) {
      answer = Json::object();
    } else {
      Json parsed = Json::parse(reply.body, nullptr, false);
      // Valid JSON that is not an object becomes a signed-out answer. Unparsable text leaves
      // answer empty, which is handled like an unreachable service.
      if (!parsed.is_discarded()) answer = parsed.is_object() ? parsed : Json{{"authenticated", false}};
    }
  } catch (const std::exception&) {
    // Any exception, from the network or from parsing, ends up in the fallback below.
    answer.reset();
  }
  if (!answer) {
    // During an outage a stale entry still serves for up to 12 hours after its fetch. Fetched at
    // 0, a failure at 43199 returns the copy marked _degraded, while one at 43200 returns
    // _cloud_down.
    if (cached && now - cached->fetched_at < CLOUD_AUTH_GRACE_SECONDS) {
      Json degraded = cached->answer;
      degraded["_degraded"] = true;
      return degraded;
    }
    return Json{{"authenticated", false}, {"_cloud_down", true}};
  }
  if (!key.empty()) {
    std::lock_guard lock(_CLOUD_AUTH_CACHE_LOCK);
    // The stored time is the one taken before the request, so a slow request shortens the reuse
    // window by its own duration.
    _CLOUD_AUTH_CACHE[key] = CachedAuth{*answer, now};
  }
  return *answer;
}

// The body is read only for POST. The target keeps the query string. Any failure to reach the
// service becomes 503 with the code cloud_unreachable.
void forward_to_cloud(service::Handler& h) {
  const httplib::Request& request = h.raw_request();
  std::string body = h.method() == "POST" ? h.read_body() : std::string();
  // target is the raw request path with its query; path is used only when target is empty.
  std::string target = request.target.empty() ? request.path : request.target;
  CloudReply reply;
  try {
    // The server keeps a POST's own type aside (so the library leaves multipart bodies
    // alone); that original type is the one the central service must see.
    std::string type = h.header("X-Kelo-Content-Type");
    if (type.empty()) type = h.header("Content-Type");
    reply = cloud_http(h.method(), target, h.header("Cookie"), body, type);
  } catch (const std::exception&) {
    return h.send_error(503, "连不上账号服务器,请检查网络后重试", "cloud_unreachable");
  }
  service::HeaderList extra;
  if (auto it = reply.headers.find("Set-Cookie"); it != reply.headers.end()) {
    extra.emplace_back("Set-Cookie", it->second);
    cloud_cache_clear();  // a sign-in or sign-out changed who is who
  }
  std::string type = "application/json; charset=utf-8";
  if (auto it = reply.headers.find("Content-Type"); it != reply.headers.end() && !it->second.empty()) type = it->second;
  int status = reply.status;
  // A non-standard status is mapped so the browser still gets a final code. An unknown 2xx such as
  // 299 becomes 200; anything else, e.g. 199 or 600, becomes 502.
  if (!is_standard_status(status)) status = status >= 200 && status <= 299 ? 200 : 502;
  // Of the central reply's headers, only Set-Cookie and Content-Type are passed on, and no-store
  // keeps the answer out of caches.
  h.send_bytes(std::move(reply.body), type, status, std::string("no-store"), extra);
}

// Signed in only when authenticated is exactly the boolean true and user is an object. A _degraded
// copy counts like a fresh answer; a _cloud_down answer does not.
std::optional<Json> cloud_current_user(service::Handler& h) {
  Json info = cloud_auth_info(h.session_token());
  auto authenticated = info.find("authenticated");
  if (authenticated == info.end() || !authenticated->is_boolean() || !authenticated->get<bool>()) return std::nullopt;
  auto user = info.find("user");
  if (user == info.end() || !user->is_object()) return std::nullopt;
  return *user;
}

// Takes effect on the next cloud_http call to an https address.
void set_cloud_ca_file_for_tests(const std::string& path) {
  std::lock_guard lock(g_ca_mutex);
  g_test_ca_file = path;
}

}  // namespace kelo::accounts

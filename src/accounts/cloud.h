// Cloud account mode: when a central account service is configured, the account routes
// are answered by it, and the signed-in user of every other route comes from it. The
// central address is the build's built-in address, else KELO_CLOUD_URL; an https address
// is only ever spoken to after its certificate has been verified, because the forwarded
// cookie carries a session.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_util.h"

namespace kelo::service {
class Handler;
}

namespace kelo::accounts {

// The build's central account service address (build setting KELO_CLOUD_URL_BUILT_IN,
// empty by default); when set and not an off word it wins over KELO_CLOUD_URL.
extern const char* const APP_CLOUD_URL;

inline constexpr int CLOUD_HTTP_TIMEOUT_SECONDS = 12;
inline constexpr double CLOUD_AUTH_CACHE_TTL = 60;
inline constexpr double CLOUD_AUTH_GRACE_SECONDS = 43200;

// The base address from the built-in address and the environment's value: the first that
// is neither empty nor "local", "none" or "off" (any letter case), without trailing "/".
std::string _resolve_cloud_url(std::string_view built_in, std::string_view environment);
// The resolved base address of this process ("" = local accounts).
std::string cloud_base_url();

// Whether a central account service is configured.
bool cloud_mode_enabled();
// Whether `path` is one of the account routes that go to the central service.
bool is_cloud_proxy_path(const std::string& path);

// Header names compared without regard to case.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct CloudReply {
  int status = 0;
  std::map<std::string, std::string, HeaderNameLess> headers;  // a repeated header: last wins
  std::string body;
};

// One request to the central service: the base address followed by `target` (path and
// query as received), direct (never through a proxy), 12-second time-out, only the Cookie
// and Content-Type headers this system adds. An HTTP error status is an ordinary reply;
// a service that cannot be reached (or whose certificate does not verify) throws OSError.
CloudReply cloud_http(const std::string& method, const std::string& target, const std::string& cookie = "",
                      const std::string& body = "", const std::string& content_type = "");

// The central "/api/auth-status" answer for `token`, reused for 60 seconds; while the
// central service is unreachable a copy of an answer fetched within 12 hours, marked
// `_degraded`, else {"authenticated": false, "_cloud_down": true}.
Json cloud_auth_info(const std::string& token);
// Forgets every cached auth answer.
void cloud_cache_clear();

// Forwards the request to the central service and answers with its reply.
void forward_to_cloud(service::Handler& h);
// The signed-in user according to the central service, or none.
std::optional<Json> cloud_current_user(service::Handler& h);

// Tests: trust this certificate file instead of the system's authorities ("" restores them).
void set_cloud_ca_file_for_tests(const std::string& path);

}  // namespace kelo::accounts

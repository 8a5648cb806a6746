#include "accounts/cloud.h"

#include <nlohmann/json.hpp>
#include <set>

#include "service/handler.h"
#include "service/route_areas.h"

namespace kelo::accounts {

bool cloud_mode_enabled() { return false; }

bool is_cloud_proxy_path(const std::string& path) {
  static const std::set<std::string> paths = {
      "/api/login",    "/api/logout",      "/api/reset-password", "/api/change-password", "/api/auth-status",
      "/api/login-qr", "/api/profile",     "/api/user-update",    "/api/users",           "/api/account-delete",
      "/api/feedback", "/api/feedback-reply", "/api/tutorial"};
  return paths.count(path) > 0;
}

void forward_to_cloud(service::Handler& h) { service::send_not_implemented(h); }

std::optional<Json> cloud_current_user(service::Handler&) { return std::nullopt; }

}  // namespace kelo::accounts

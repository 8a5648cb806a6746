// Cloud account mode: when a central account service is configured, the account routes
// are answered by it, and the signed-in user of every other route comes from it.
#pragma once
#include <optional>
#include <string>

#include "core/json_util.h"

namespace kelo::service {
class Handler;
}

namespace kelo::accounts {

// Whether a central account service is configured.
bool cloud_mode_enabled();
// Whether `path` is one of the account routes that go to the central service.
bool is_cloud_proxy_path(const std::string& path);
// Forwards the request to the central service and answers with its reply.
void forward_to_cloud(service::Handler& h);
// The signed-in user according to the central service, or none.
std::optional<Json> cloud_current_user(service::Handler& h);

}  // namespace kelo::accounts

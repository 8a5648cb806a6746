// The diagnostics report support asks for: which build runs where, where its data lives,
// how updates are configured, the newest index errors and runtime log records, the
// libraries and whether they are reachable, and the index status. It reads only local
// files and memory; it never contacts the update server.
#pragma once
#include <memory>

#include "core/json_util.h"

namespace kelo {
class AppState;
}

namespace kelo::support {

inline constexpr int DIAGNOSTICS_INDEX_ERROR_LIMIT = 20;
inline constexpr int DIAGNOSTICS_RUNTIME_LOG_LIMIT = 80;

// The report; without a state only the installation, update and log keys are present.
Json diagnostics_report(const std::shared_ptr<AppState>& state = nullptr);

// The report as an ordinary (non-administrator) user may see it: the runtime log reduced
// to the user's view, and the update address without credentials or query.
Json diagnostics_report_for_user(Json report);

// `url` without user information, query and fragment ("https://u:p@h/x?token=1" gives
// "https://h/x"), for showing an address that may carry an access key.
std::string url_without_secrets(const std::string& url);

}  // namespace kelo::support

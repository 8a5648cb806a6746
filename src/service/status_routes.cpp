// The routes that report on the service itself: the index status every page polls, the
// runtime log, the error list of the last index run, the version and the update check.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "core/runtime_log.h"
#include "indexing/error_log.h"
#include "service/handler.h"
#include "service/route_areas.h"
#include "support/version.h"

namespace kelo::service {

void handle_index_status(Handler& h) { h.send_json(h.state()->get_status()); }

void handle_runtime_logs(Handler& h) {
  Json payload = read_runtime_logs(80);
  h.send_json(h.is_admin_user() ? payload : redact_runtime_logs_for_user(payload));
}

void handle_index_errors(Handler& h) { h.send_json(indexing::read_index_errors()); }

void handle_version(Handler& h) { h.send_json(support::version_payload()); }

void handle_update_check(Handler& h) { h.send_json(support::update_check_payload()); }

}  // namespace kelo::service

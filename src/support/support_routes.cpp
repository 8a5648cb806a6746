#include "support/support_routes.h"

#include "service/route_areas.h"
#include "service/handler.h"

namespace kelo::support {

void handle_get_tutorial(Handler& h) { service::send_not_implemented(h); }
void handle_post_tutorial(Handler& h) { service::send_not_implemented(h); }
void handle_get_feedback(Handler& h) { service::send_not_implemented(h); }
void handle_post_feedback(Handler& h) { service::send_not_implemented(h); }
void handle_feedback_reply(Handler& h) { service::send_not_implemented(h); }
void handle_diagnostics(Handler& h) { service::send_not_implemented(h); }

}  // namespace kelo::support

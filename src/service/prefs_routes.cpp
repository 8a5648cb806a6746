#include "service/route_areas.h"

#include "service/handler.h"

namespace kelo::service {

void handle_get_client_prefs(Handler& h) { send_not_implemented(h); }
void handle_post_client_prefs(Handler& h) { send_not_implemented(h); }
void handle_get_startup(Handler& h) { send_not_implemented(h); }
void handle_post_startup(Handler& h) { send_not_implemented(h); }
void handle_get_auto_index(Handler& h) { send_not_implemented(h); }
void handle_post_auto_index(Handler& h) { send_not_implemented(h); }
void handle_open_fda_settings(Handler& h) { send_not_implemented(h); }
void handle_open_url(Handler& h) { send_not_implemented(h); }

}  // namespace kelo::service

#include "service/route_areas.h"

#include "service/handler.h"

namespace kelo::service {

void handle_search(Handler& h) { send_not_implemented(h); }
void handle_thumb(Handler& h) { send_not_implemented(h); }
void handle_preview(Handler& h) { send_not_implemented(h); }
void handle_open_path(Handler& h) { send_not_implemented(h); }

}  // namespace kelo::service

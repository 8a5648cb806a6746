#include "service/route_areas.h"

#include "service/handler.h"

namespace kelo::service {

void handle_stats(Handler& h) { send_not_implemented(h); }
void handle_folders(Handler& h) { send_not_implemented(h); }
void handle_scope_children(Handler& h) { send_not_implemented(h); }
void handle_set_root(Handler& h) { send_not_implemented(h); }
void handle_set_roots(Handler& h) { send_not_implemented(h); }
void handle_set_cache_root(Handler& h) { send_not_implemented(h); }
void handle_cache_probe(Handler& h) { send_not_implemented(h); }
void handle_refresh_counts(Handler& h) { send_not_implemented(h); }
void handle_pick_folder(Handler& h) { send_not_implemented(h); }
void handle_ignore_index_error(Handler& h) { send_not_implemented(h); }
void handle_unignore_index_error(Handler& h) { send_not_implemented(h); }
void handle_reindex(Handler& h) { send_not_implemented(h); }
void handle_reindex_new(Handler& h) { send_not_implemented(h); }
void handle_stop_index(Handler& h) { send_not_implemented(h); }

}  // namespace kelo::service

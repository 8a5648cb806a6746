// The route handlers of the web service, grouped by the file that implements them. The
// router decides the gate; each handler reads its request and answers it.
#pragma once

namespace kelo::service {

class Handler;

// Answers 501 with a JSON error: the route exists but this build does not offer it yet.
void send_not_implemented(Handler& h);

// Status, logs and version (status_routes.cpp).
void handle_index_status(Handler& h);
void handle_runtime_logs(Handler& h);
void handle_index_errors(Handler& h);
void handle_version(Handler& h);
void handle_update_check(Handler& h);

// Library and index (library_routes.cpp).
void handle_stats(Handler& h);
void handle_folders(Handler& h);
void handle_scope_children(Handler& h);
void handle_set_root(Handler& h);
void handle_set_roots(Handler& h);
void handle_set_cache_root(Handler& h);
void handle_cache_probe(Handler& h);
void handle_refresh_counts(Handler& h);
void handle_pick_folder(Handler& h);
void handle_ignore_index_error(Handler& h);
void handle_unignore_index_error(Handler& h);
void handle_reindex(Handler& h);
void handle_reindex_new(Handler& h);
void handle_stop_index(Handler& h);

// Search and media (search_routes.cpp).
void handle_search(Handler& h);
void handle_thumb(Handler& h);
void handle_preview(Handler& h);
void handle_open_path(Handler& h);

// Preferences and system (prefs_routes.cpp).
void handle_get_client_prefs(Handler& h);
void handle_post_client_prefs(Handler& h);
void handle_get_startup(Handler& h);
void handle_post_startup(Handler& h);
void handle_get_auto_index(Handler& h);
void handle_post_auto_index(Handler& h);
void handle_open_fda_settings(Handler& h);
void handle_open_url(Handler& h);

}  // namespace kelo::service

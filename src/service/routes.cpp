/*
 * Routes each HTTP request to its handler through fixed tables searched in a set order. dispatch
 * sends GET to dispatch_get and every other method to dispatch_post. Both first hand cloud proxy
 * paths to the cloud when cloud mode is on, then try their open table, then require sign-in for
 * /api/ paths before searching the gated table. run_route applies each route's own Gate on top of
 * that, so an entry can demand a user or an admin even in an open table. Any exception escaping a
 * handler is logged and answered with 500.
 */
#include "service/routes.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "accounts/account_routes.h"
#include "accounts/cloud.h"
#include "core/data_dir.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/runtime_log.h"
#include "core/text_util.h"
#include "service/handler.h"
#include "service/route_areas.h"
#include "service/static_files.h"
#include "support/support_routes.h"

namespace kelo::service {

namespace {

// none runs the handler directly, user calls require_auth first, and admin calls require_admin
// first.
enum class Gate { none, user, admin };

struct Route {
  const char* path;
  Gate gate;
  void (*handle)(Handler&);
};

// GET paths under /api/ that need no sign-in although they are listed with the gated ones.
constexpr const char* PUBLIC_GET_PATHS[] = {"/api/client-prefs", "/api/update-check", "/api/login-qr",
                                             "/api/version",      "/api/index-status",  "/api/auth-status"};

// Exceptions from read_file are not caught here; they reach dispatch and become a 500 answer.
void handle_index_page(Handler& h) { h.send_text(read_file(web_dir() / "index.html")); }
void handle_admin_page(Handler& h) { h.send_text(read_file(web_dir() / "admin.html")); }
// The favicon is served from the static file icon.png.
void handle_favicon(Handler& h) { handle_static(h, "icon.png"); }

// Open GET routes: no gate.
const Route OPEN_GET_ROUTES[] = {
    {"/", Gate::none, handle_index_page},
    {"/admin", Gate::none, handle_admin_page},
    {"/admin/", Gate::none, handle_admin_page},
    {"/favicon.ico", Gate::none, handle_favicon},
    {"/api/auth-status", Gate::none, accounts::handle_auth_status},
    {"/api/index-status", Gate::none, handle_index_status},
    {"/api/version", Gate::none, handle_version},
    {"/api/login-qr", Gate::none, accounts::handle_login_qr},
};

// GET routes under /api/ after the sign-in gate (public ones excepted).
const Route GATED_GET_ROUTES[] = {
    {"/api/update-check", Gate::none, handle_update_check},
    {"/api/client-prefs", Gate::none, handle_get_client_prefs},
    {"/api/users", Gate::admin, accounts::handle_users},
    {"/api/tutorial", Gate::user, support::handle_get_tutorial},
    {"/api/feedback", Gate::user, support::handle_get_feedback},
    {"/api/startup", Gate::user, handle_get_startup},
    {"/api/auto-index", Gate::user, handle_get_auto_index},
    {"/api/stats", Gate::user, handle_stats},
    {"/api/folders", Gate::user, handle_folders},
    {"/api/scope-children", Gate::user, handle_scope_children},
    {"/api/index-errors", Gate::user, handle_index_errors},
    {"/api/runtime-logs", Gate::user, handle_runtime_logs},
    {"/api/admin-activity", Gate::admin, accounts::handle_admin_activity},
    {"/api/diagnostics", Gate::user, support::handle_diagnostics},
    {"/api/thumb", Gate::user, handle_thumb},
    {"/api/preview", Gate::user, handle_preview},
};

// POST routes taken before the sign-in gate; each makes its own check.
const Route OPEN_POST_ROUTES[] = {
    {"/api/login", Gate::none, accounts::handle_login},
    {"/api/reset-password", Gate::none, accounts::handle_reset_password},
    {"/api/logout", Gate::none, accounts::handle_logout},
    {"/api/user-update", Gate::admin, accounts::handle_user_update},
    {"/api/startup", Gate::user, handle_post_startup},
    {"/api/auto-index", Gate::user, handle_post_auto_index},
    {"/api/client-prefs", Gate::none, handle_post_client_prefs},
};

// POST routes under /api/ after the sign-in gate.
const Route GATED_POST_ROUTES[] = {
    {"/api/change-password", Gate::user, accounts::handle_change_password},
    {"/api/profile", Gate::user, accounts::handle_profile},
    {"/api/account-delete", Gate::user, accounts::handle_account_delete},
    {"/api/open-fda-settings", Gate::user, handle_open_fda_settings},
    {"/api/open-url", Gate::user, handle_open_url},
    {"/api/tutorial", Gate::admin, support::handle_post_tutorial},
    {"/api/feedback", Gate::user, support::handle_post_feedback},
    {"/api/feedback-reply", Gate::admin, support::handle_feedback_reply},
    {"/api/search", Gate::user, handle_search},
    {"/api/set-root", Gate::user, handle_set_root},
    {"/api/set-roots", Gate::user, handle_set_roots},
    {"/api/set-cache-root", Gate::user, handle_set_cache_root},
    {"/api/cache-probe", Gate::user, handle_cache_probe},
    {"/api/refresh-counts", Gate::user, handle_refresh_counts},
    {"/api/pick-folder", Gate::user, handle_pick_folder},
    {"/api/open-path", Gate::user, handle_open_path},
    {"/api/ignore-index-error", Gate::user, handle_ignore_index_error},
    {"/api/unignore-index-error", Gate::user, handle_unignore_index_error},
    {"/api/reindex", Gate::user, handle_reindex},
    {"/api/reindex-new", Gate::user, handle_reindex_new},
    {"/api/stop-index", Gate::user, handle_stop_index},
};

// Linear search with exact string comparison and no trailing-slash or case folding, so /admin and
// /admin/ each need their own entry.
template <size_t N>
const Route* find_route(const Route (&table)[N], const std::string& path) {
  for (const Route& route : table)
    if (path == route.path) return &route;
  return nullptr;
}

// Of the listed paths, /api/update-check and /api/client-prefs sit in the gated table; the others
// are already matched in OPEN_GET_ROUTES.
bool is_public_get_path(const std::string& path) {
  for (const char* p : PUBLIC_GET_PATHS)
    if (path == p) return true;
  return false;
}


// This gate runs after any check dispatch already made, and a failed check stops before the
// handler is called.
void run_route(Handler& h, const Route& route) {
  if (route.gate == Gate::user && !h.require_auth()) return;
  if (route.gate == Gate::admin && !h.require_admin()) return;
  route.handle(h);
}

void not_found(Handler& h) { h.send_error(404, "Not found"); }

void dispatch_get(Handler& h) {
  const std::string& path = h.path();
  // Cloud proxying comes before every table, so in cloud mode those paths never reach a local
  // handler.
  if (accounts::cloud_mode_enabled() && accounts::is_cloud_proxy_path(path)) return accounts::forward_to_cloud(h);
  if (const Route* route = find_route(OPEN_GET_ROUTES, path)) return run_route(h, *route);
  // Drops the 8 characters of `/static/`, so `/static/app.js` asks for `app.js`.
  if (path.starts_with("/static/")) return handle_static(h, path.substr(8));
  // Any other path outside /api/ gets 404 without a sign-in check.
  if (!path.starts_with("/api/")) return not_found(h);
  // Sign-in is required here for every /api/ GET not listed as public, before any table lookup. A
  // signed-out caller asking for an unknown /api/ path therefore stops here instead of reaching
  // the 404.
  if (!is_public_get_path(path) && !h.require_auth()) return;
  if (const Route* route = find_route(GATED_GET_ROUTES, path)) return run_route(h, *route);
  not_found(h);
}

void dispatch_post(Handler& h) {
  const std::string& path = h.path();
  if (accounts::cloud_mode_enabled() && accounts::is_cloud_proxy_path(path)) return accounts::forward_to_cloud(h);
  // Open POST routes come before the sign-in gate, and those with a Gate still check it in
  // run_route.
  if (const Route* route = find_route(OPEN_POST_ROUTES, path)) return run_route(h, *route);
  if (!path.starts_with("/api/")) return not_found(h);
  // Every other /api/ POST needs sign-in before the gated table is searched.
  if (!h.require_auth()) return;
  if (const Route* route = find_route(GATED_POST_ROUTES, path)) return run_route(h, *route);
  not_found(h);
}

}  // namespace

std::string static_content_type(const std::string& file_name) {
  static const std::pair<const char*, const char*> types[] = {
      {".css", "text/css; charset=utf-8"},
      {".js", "application/javascript; charset=utf-8"},
      {".mjs", "application/javascript; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".json", "application/json; charset=utf-8"},
      {".gif", "image/gif"},
      {".txt", "text/plain"},
      {".map", "application/json"},
  };
  // The extension is lower-cased, so `a.PNG` gets image/png. A name without an extension gives
  // empty text and falls through to application/octet-stream.
  std::string ext = ascii_lower(fs::path(file_name).extension().string());
  for (const auto& [suffix, type] : types)
    if (ext == suffix) return type;
  return "application/octet-stream";
}

void handle_static(Handler& h, const std::string& relative_path) {
  std::optional<fs::path> target = resolve_static_file(web_dir(), relative_path);
  // A path that resolve_static_file does not return a target for gets 404.
  if (!target) return not_found(h);
  std::string body;
  try {
    body = read_file(*target);
  } catch (const OSError&) {
    return not_found(h);
  }
  // Static files are sent with status 200 and `no-store`.
  h.send_bytes(std::move(body), static_content_type(target->filename().string()), 200, std::string("no-store"));
}

void dispatch(Handler& h) {
  // Every method other than GET takes the POST path.
  const bool is_get = h.method() == "GET";
  try {
    is_get ? dispatch_get(h) : dispatch_post(h);
  } catch (const std::exception& e) {
    // The stack trace and error type go to stderr. The failure is then written to the runtime log
    // with path and client, and the 500 answer carries the exception message.
    std::string trace = error_stack_trace(e);
    std::fprintf(stderr, "%s%s: %s\n", trace.c_str(), error_type_name(e).c_str(), e.what());
    Json fields = Json::object();
    fields["path"] = h.path();
    fields["client"] = h.client_address();
    write_exception_log(is_get ? "http_get_error" : "http_post_error", e, fields);
    h.send_error(500, e.what());
  }
}

}  // namespace kelo::service

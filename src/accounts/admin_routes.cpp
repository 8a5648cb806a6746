#include "accounts/account_routes.h"

#include "service/route_areas.h"
#include "service/handler.h"

namespace kelo::accounts {

void handle_users(Handler& h) { service::send_not_implemented(h); }
void handle_admin_activity(Handler& h) { service::send_not_implemented(h); }
void handle_user_update(Handler& h) { service::send_not_implemented(h); }
void handle_profile(Handler& h) { service::send_not_implemented(h); }
void handle_account_delete(Handler& h) { service::send_not_implemented(h); }

}  // namespace kelo::accounts

#include "accounts/account_routes.h"

#include "service/route_areas.h"
#include "service/handler.h"

namespace kelo::accounts {

void handle_auth_status(Handler& h) { service::send_not_implemented(h); }
void handle_login_qr(Handler& h) { service::send_not_implemented(h); }
void handle_login(Handler& h) { service::send_not_implemented(h); }
void handle_reset_password(Handler& h) { service::send_not_implemented(h); }
void handle_logout(Handler& h) { service::send_not_implemented(h); }
void handle_change_password(Handler& h) { service::send_not_implemented(h); }

}  // namespace kelo::accounts

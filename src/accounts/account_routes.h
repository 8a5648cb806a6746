// The account routes: sign-in, registration, codes and the sign-in QR code
// (login_routes.cpp), and the administration of accounts and one's own profile
// (admin_routes.cpp).
#pragma once

namespace kelo::service {
class Handler;
}

namespace kelo::accounts {

using service::Handler;

void handle_auth_status(Handler& h);
void handle_login_qr(Handler& h);
void handle_login(Handler& h);
void handle_reset_password(Handler& h);
void handle_logout(Handler& h);
void handle_change_password(Handler& h);

void handle_users(Handler& h);
void handle_admin_activity(Handler& h);
void handle_user_update(Handler& h);
void handle_profile(Handler& h);
void handle_account_delete(Handler& h);

}  // namespace kelo::accounts

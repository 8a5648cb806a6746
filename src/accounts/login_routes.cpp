/*
 * Answers the local account routes: sign-in by SMS code, password, registration or administrator
 * password, plus sign-out, auth status, the QR code, password reset and password change. login
 * validates the method and phone, builds an Attempt with the throttle key, and dispatches. Each
 * sign-in path checks the throttle, takes the user store mutex, reads the store, and hands the
 * record to complete_sign_in, which writes the store and releases the lock before the session is
 * created. Refusals that count against the throttle go through Attempt::refuse_counted. The
 * handle_ functions at the end are the entry points.
 */
#include <algorithm>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "accounts/account_routes.h"
#include "accounts/clock.h"
#include "accounts/login_qr.h"
#include "accounts/login_throttle.h"
#include "accounts/sessions.h"
#include "accounts/user_store.h"
#include "accounts/verification_codes.h"
#include "core/digest.h"
#include "core/errors.h"
#include "core/runtime_log.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "service/handler.h"

namespace kelo::accounts {

namespace login_routes_detail {

constexpr const char* INVALID_PHONE = "请输入 11 位手机号";
// Lengths are counted in UTF-8 characters by utf8_length, not in bytes. Password sign-in checks
// only the minimum.
constexpr size_t PASSWORD_MIN_CHARS = 6;
constexpr size_t PASSWORD_MAX_CHARS = 30;

// The JSON object of the request, or nullopt after answering 400: a body that is not JSON,
// or not an object, is the client's mistake and is told so.
std::optional<Json> read_request(service::Handler& h) {
  try {
    return h.read_json_body();
  } catch (const ValueError& e) {
    const std::string message = e.what();
    // Only the not-an-object message is passed through; any other parse error gets the generic
    // text.
    h.send_error(400, message == "JSON 内容必须是对象" ? message : "请求内容不是有效的 JSON");
    return std::nullopt;
  }
}

// A text member; anything else (absent, null, a number, a list) reads as "".
std::string text_field(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The phone member as typed: a text, or a whole number written without punctuation.
std::string phone_field(const Json& object) {
  auto it = object.find("phone");
  if (it == object.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  // Only non-negative integers are accepted: 12345 becomes "12345", while a fraction or a negative
  // number reads as "".
  if (it->is_number_unsigned()) return std::to_string(it->get<unsigned long long>());
  return "";
}

// JSON truthiness, as flags sent by hand-written clients mean it.
bool truthy(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  // Numbers are compared as double, so 0 and 0.0 are false and 0.5 is true.
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  if (it->is_array() || it->is_object()) return !it->empty();
  return false;
}

bool has_password(const Json& record) {
  auto it = record.find("password_hash");
  return it != record.end() && it->is_string() && !it->get<std::string>().empty();
}

bool password_length_ok(const std::string& password) {
  // E.g. six Chinese characters pass, although they take 18 bytes.
  size_t n = utf8_length(password);
  return n >= PASSWORD_MIN_CHARS && n <= PASSWORD_MAX_CHARS;
}

// Timestamps in records are whole seconds, floored from the accounts clock.
long long whole_seconds_now() { return static_cast<long long>(std::floor(accounts_now())); }

// Adds `method` to the record's sign-in methods, kept sorted and without duplicates.
void add_login_method(Json& record, const std::string& method) {
  std::vector<std::string> methods;
  auto it = record.find("login_methods");
  if (it != record.end() && it->is_array())
    for (const Json& m : *it)
      if (m.is_string()) methods.push_back(m.get<std::string>());
  methods.push_back(method);
  std::sort(methods.begin(), methods.end());
  // E.g. ["phone_code"] plus "password" gives ["password", "phone_code"]. Non-string entries are
  // dropped, and adding a method already present only re-sorts the list.
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  record["login_methods"] = methods;
}

// The record stored under `key`, or null when there is none (or it is not an object).
Json* find_record(Json& store, const std::string& key) {
  if (key.empty()) return nullptr;
  // operator[] inserts a null "users" member when it is missing, and find on that null finds
  // nothing.
  Json& users = store["users"];
  auto it = users.find(key);
  return it != users.end() && it->is_object() ? &*it : nullptr;
}

// Normalized like request phones, so the comparisons with a.phone match whatever form was typed.
std::string admin_phone() { return normalize_phone(settings().admin_phone); }

bool is_initial_admin_password(const std::string& password) {
  return constant_time_equal(password, settings().admin_password);
}

std::string session_cookie(const std::string& token, bool remember) {
  std::string cookie = std::string(SESSION_COOKIE_NAME) + "=" + token + "; Path=/";
  // Without remember the cookie has no Max-Age and lasts for the browser session; with it, it
  // lives session_ttl_seconds.
  if (remember) cookie += "; Max-Age=" + std::to_string(settings().session_ttl_seconds);
  return cookie + "; HttpOnly; SameSite=Lax";
}

Json log_fields(std::initializer_list<std::pair<const char*, std::string>> fields) {
  Json out = Json::object();
  for (const auto& [key, value] : fields) out[key] = value;
  return out;
}

// One sign-in attempt: who asks, for which account, under which throttle key.
struct Attempt {
  // A reference to the handler, so an Attempt must not outlive the request.
  service::Handler& h;
  std::string method;
  std::string phone;
  std::string client;
  // Built by login_throttle_key from the client and the phone, with "admin" used when the phone is
  // empty.
  std::string key;

  void log_failed(const std::string& message) const {
    write_runtime_log("warning", "login_failed", message,
                      log_fields({{"method", method}, {"phone", phone}, {"client", client}}));
  }
  // A refusal that counts against the throttle key.
  void refuse_counted(const std::string& log_message, int status, const std::string& error) const {
    // The failure is counted and logged before the error is answered.
    record_login_failure(key);
    log_failed(log_message);
    h.send_error(status, error);
  }
};

// Signs `record` in: refuses a disabled account, else clears the throttle key, stamps the
// sign-in into the store (held locked by `lock`), creates the session and answers with it.
void complete_sign_in(const Attempt& a, Json& store, Json record, std::unique_lock<std::mutex>& lock,
                      bool remember, bool registered) {
  // A disabled account is refused before throttle failures are cleared, and nothing is written;
  // the caller's lock stays held until its scope ends.
  if (truthy(record, "disabled")) {
    a.h.send_error(403, "该账号已被禁用，请加客服微信");
    return;
  }
  clear_login_failures(a.key);
  record["last_login_at"] = whole_seconds_now();
  // The record is written back under its phone, which creates the entry for a new account.
  store["users"][a.phone] = record;
  write_users(store);
  // Unlocking here keeps session creation and logging outside the user store mutex.
  lock.unlock();

  if (registered)
    write_runtime_log("info", "register_success", "新账号注册成功", log_fields({{"phone", a.phone}, {"client", a.client}}));
  std::string token = create_session(record);
  // get<std::string> below throws unless public_user supplies role and provider as strings.
  const Json user = public_user(record);
  write_runtime_log("info", "login_success", "登录成功",
                    log_fields({{"method", a.method},
                                {"phone", a.phone},
                                {"role", user["role"].get<std::string>()},
                                {"provider", user["provider"].get<std::string>()},
                                {"client", a.client}}));
  Json answer = Json::object();
  answer["ok"] = true;
  answer["user"] = user;
  // must_change_password appears only for administrators.
  if (user["role"] == "admin") answer["must_change_password"] = admin_password_is_default(record);
  a.h.send_json(answer, 200, {{"Set-Cookie", session_cookie(token, remember)}});
}

void login_send_code(const Attempt& a) {
  try {
    // Sending a code takes neither the throttle check nor the user store lock.
    send_sms_code(a.phone);
  } catch (const SmsSendError& e) {
    write_runtime_log("warning", "sms_send_failed", "短信验证码发送失败",
                      log_fields({{"phone", a.phone}, {"error", e.what()}, {"client", a.client}}));
    // The sending error's own message goes back to the client.
    a.h.send_error(400, e.what());
    return;
  }
  write_runtime_log("info", "sms_sent", "短信验证码已发送", log_fields({{"phone", a.phone}, {"client", a.client}}));
  Json ok = Json::object();
  ok["ok"] = true;
  a.h.send_json(ok);
}

void login_phone_code(const Attempt& a, const Json& body) {
  const std::string code(trim_whitespace(text_field(body, "code")));
  if (!a.h.check_login_throttle(a.key)) return;
  std::unique_lock lock(user_store_mutex());
  Json store = read_users();
  // The code check and any registration happen under one hold of the lock, so two simultaneous
  // first sign-ins for one number cannot both create the record.
  std::string refusal = verify_sms_code(a.phone, code);
  if (!refusal.empty()) return a.refuse_counted("验证码登录失败", 401, refusal);
  Json record;
  if (Json* existing = find_record(store, a.phone)) {
    record = *existing;
  } else {
    // The first code sign-in of a number registers it, without a password.
    record = Json::object();
    record["phone"] = a.phone;
    record["role"] = "user";
    record["created_at"] = whole_seconds_now();
    record["login_methods"] = Json::array({"phone_code"});
  }
  complete_sign_in(a, store, std::move(record), lock, truthy(body, "remember"), false);
}

void login_password(const Attempt& a, const Json& body) {
  const std::string password = text_field(body, "password");
  // Too-short passwords are refused without touching the throttle, and there is no upper length
  // limit here.
  if (utf8_length(password) < PASSWORD_MIN_CHARS) return a.h.send_error(400, "密码至少 6 位");
  if (!a.h.check_login_throttle(a.key)) return;
  std::unique_lock lock(user_store_mutex());
  Json store = read_users();
  Json* record = find_record(store, a.phone);
  // First administrator sign-in: with no record yet, the configured number and the initial
  // password create the admin record in the store copy, which only complete_sign_in writes.
  if (!record && a.phone == admin_phone() && is_initial_admin_password(password)) {
    Json admin = Json::object();
    admin["phone"] = a.phone;
    admin["created_at"] = whole_seconds_now();
    admin["role"] = "admin";
    admin["password_hash"] = password_hash(password);
    admin["login_methods"] = Json::array({"password"});
    store["users"][a.phone] = admin;
    record = find_record(store, a.phone);
  }
  // An unknown number, or an account without a password, is refused without counting against the
  // throttle.
  if (!record) return a.h.send_error(401, "该手机号还未注册，请点「注册账号」");
  if (!has_password(*record))
    return a.h.send_error(401, "该账号还没设过密码，请用验证码登录，或点「忘记密码」设置密码");
  if (!verify_password(password, (*record)["password_hash"].get<std::string>()))
    return a.refuse_counted("密码登录失败", 401, "手机号或密码不正确");
  complete_sign_in(a, store, *record, lock, truthy(body, "remember"), false);
}

void login_register(const Attempt& a, const Json& body) {
  const std::string password = text_field(body, "password");
  if (!password_length_ok(password)) return a.h.send_error(400, "密码需要 6-30 位");
  if (!a.h.check_login_throttle(a.key)) return;
  std::unique_lock lock(user_store_mutex());
  Json store = read_users();
  Json* existing = find_record(store, a.phone);
  // Only a number that already has a password is refused; one known from code sign-ins gets a
  // password added.
  if (existing && has_password(*existing))
    return a.h.send_error(409, "该手机号已注册，请直接登录或用「忘记密码」找回");
  const std::string code(trim_whitespace(text_field(body, "code")));
  std::string refusal = verify_sms_code(a.phone, code);
  if (!refusal.empty()) {
    // Counted like refuse_counted, but logged as register_failed together with the refusal text.
    record_login_failure(a.key);
    write_runtime_log("warning", "register_failed", "注册验证码校验失败",
                      log_fields({{"phone", a.phone}, {"error", refusal}, {"client", a.client}}));
    return a.h.send_error(401, refusal);
  }
  Json record;
  if (existing) {
    record = *existing;  // an account that so far signed in by code only
  } else {
    record = Json::object();
    record["phone"] = a.phone;
    record["role"] = "user";
    record["created_at"] = whole_seconds_now();
    record["login_methods"] = Json::array();
  }
  record["password_hash"] = password_hash(password);
  add_login_method(record, "password");
  // registered is true here, which adds the register_success log line.
  complete_sign_in(a, store, std::move(record), lock, truthy(body, "remember"), true);
}

void login_admin(const Attempt& a, const Json& body) {
  const std::string password = text_field(body, "password");
  if (!a.h.check_login_throttle(a.key)) return;
  // Checked before the store is read; this refusal counts against the throttle.
  if (a.phone != admin_phone()) return a.refuse_counted("管理员手机号不正确", 401, "管理员手机号不正确");
  std::unique_lock lock(user_store_mutex());
  Json store = read_users();
  Json* record = find_record(store, a.phone);
  if (!record) {
    // The same bootstrap as in login_password, except that the record lists both the admin and
    // password methods.
    if (!is_initial_admin_password(password)) return a.refuse_counted("管理员密码不正确", 401, "管理员密码不正确");
    Json admin = Json::object();
    admin["phone"] = a.phone;
    admin["role"] = "admin";
    admin["created_at"] = whole_seconds_now();
    admin["login_methods"] = Json::array({"admin", "password"});
    admin["password_hash"] = password_hash(password);
    return complete_sign_in(a, store, std::move(admin), lock, truthy(body, "remember"), false);
  }
  // Both refusals read the same to the caller, so the answer does not tell whether the
  // number belongs to an ordinary account.
  if (text_field(*record, "role") != "admin")
    return a.refuse_counted("非管理员账号尝试管理员登录被拒", 401, "管理员密码不正确");
  // A missing hash and a wrong password give the same counted answer.
  if (!has_password(*record) || !verify_password(password, (*record)["password_hash"].get<std::string>()))
    return a.refuse_counted("管理员密码不正确", 401, "管理员密码不正确");
  complete_sign_in(a, store, *record, lock, truthy(body, "remember"), false);
}

Json ok_answer() {
  Json ok = Json::object();
  ok["ok"] = true;
  return ok;
}

// The handlers' bodies live here too, so that their helpers are found before any of the
// same name elsewhere in the folder.

void login(service::Handler& h) {
  std::optional<Json> body = read_request(h);
  if (!body) return;
  const std::string method = text_field(*body, "method");
  const std::string phone = normalize_phone(phone_field(*body));
  const std::string client = h.client_address();
  // Only these five methods are dispatched; admin alone skips phone validation, because its number
  // is compared with the configured one.
  const bool known = method == "send_code" || method == "phone_code" || method == "password" ||
                     method == "register" || method == "admin";
  if (!known) return h.send_error(400, "未知登录方式");
  if (method != "admin" && !is_valid_phone(phone)) return h.send_error(400, INVALID_PHONE);
  // Failures are counted per client and phone together; an admin attempt with no phone uses
  // "admin".
  Attempt a{h, method, phone, client, login_throttle_key(client, phone.empty() ? "admin" : phone)};
  if (method == "send_code") return login_send_code(a);
  if (method == "phone_code") return login_phone_code(a, *body);
  if (method == "password") return login_password(a, *body);
  if (method == "register") return login_register(a, *body);
  login_admin(a, *body);
}

void auth_status(service::Handler& h) {
  std::optional<Json> user = h.current_user();
  Json answer = Json::object();
  if (!user) {
    answer["authenticated"] = false;
    return h.send_json(answer);
  }
  Json shown = *user;
  // Read without the store lock. Nickname and avatar come from the stored record, overriding the
  // session's copy; without a record the session's values stay.
  Json store = read_users();
  const Json* record = find_record(store, user_store_key(shown));
  if (record) {
    shown["nickname"] = text_field(*record, "nickname");
    shown["avatar"] = text_field(*record, "avatar");
  }
  answer["authenticated"] = true;
  answer["user"] = shown;
  // An administrator without a stored record gets false.
  if (text_field(shown, "role") == "admin") answer["must_change_password"] = record && admin_password_is_default(*record);
  h.send_json(answer);
}

void login_qr(service::Handler& h) {
  // The address depends on the Host header, so the image is built for each request and sent with
  // no-store.
  h.send_bytes(qr_code_png(public_login_url(h)), "image/png", 200, std::string("no-store"));
}

void logout(service::Handler& h) {
  const std::string token = h.session_token();
  // The cookie is cleared even when there was no session to end.
  if (!token.empty()) end_session(token);
  h.send_json(ok_answer(), 200, {{"Set-Cookie", std::string(SESSION_COOKIE_NAME) + "=; Path=/; Max-Age=0; SameSite=Lax"}});
}

void reset_password(service::Handler& h) {
  std::optional<Json> body = read_request(h);
  if (!body) return;
  const std::string phone = normalize_phone(phone_field(*body));
  const std::string new_password = text_field(*body, "new_password");
  if (!is_valid_phone(phone)) return h.send_error(400, INVALID_PHONE);
  if (!password_length_ok(new_password)) return h.send_error(400, "新密码需要 6-30 位");
  {
    // The lock covers only this block, so drop_sessions_of_phone runs after it is released.
    std::lock_guard lock(user_store_mutex());
    Json store = read_users();
    Json* record = find_record(store, phone);
    if (!record) return h.send_error(404, "该手机号还未注册，请先在登录页注册账号");
    // No throttle here: each code allows only a few checks, which bounds guessing.
    std::string refusal = verify_sms_code(phone, std::string(trim_whitespace(text_field(*body, "code"))));
    // A wrong code answers 401 without counting, and the store is not written.
    if (!refusal.empty()) return h.send_error(401, refusal);
    (*record)["password_hash"] = password_hash(new_password);
    add_login_method(*record, "password");
    write_users(store);
  }
  // Every session of the number ends once the new password is stored.
  drop_sessions_of_phone(phone);
  write_runtime_log("info", "password_reset", "用户通过短信验证码重置了密码",
                    log_fields({{"phone", phone}, {"client", h.client_address()}}));
  h.send_json(ok_answer());
}

void change_password(service::Handler& h) {
  std::optional<Json> user = h.current_user();
  if (!user) return h.send_error(401, "请先登录");
  std::optional<Json> body = read_request(h);
  if (!body) return;
  const std::string old_password = text_field(*body, "old_password");
  const std::string new_password = text_field(*body, "new_password");
  if (!password_length_ok(new_password)) return h.send_error(400, "新密码需要 6-30 位");
  const std::string key = user_store_key(*user);
  std::lock_guard lock(user_store_mutex());
  Json store = read_users();
  Json* record = find_record(store, key);
  // Treated as an administrator if either the session or the stored record says so, and an
  // administrator cannot choose the initial password again.
  const bool admin = text_field(*user, "role") == "admin" || (record && text_field(*record, "role") == "admin");
  if (admin && is_initial_admin_password(new_password)) return h.send_error(400, "新密码不能是默认密码");
  if (!record) return h.send_error(404, "账号不存在");
  // An account that never had a password may set one without old_password.
  if (has_password(*record) && !verify_password(old_password, (*record)["password_hash"].get<std::string>()))
    return h.send_error(401, "当前密码不正确");
  (*record)["password_hash"] = password_hash(new_password);
  add_login_method(*record, "password");
  // Unlike reset_password, existing sessions are kept.
  write_users(store);
  write_runtime_log("info", "password_changed", "用户修改了自己的密码",
                    log_fields({{"phone", text_field(*record, "phone")}, {"client", h.client_address()}}));
  h.send_json(ok_answer());
}

}  // namespace login_routes_detail

// Each entry point forwards to the detail function of the same route.
void handle_login(Handler& h) { login_routes_detail::login(h); }
void handle_auth_status(Handler& h) { login_routes_detail::auth_status(h); }
void handle_login_qr(Handler& h) { login_routes_detail::login_qr(h); }
void handle_logout(Handler& h) { login_routes_detail::logout(h); }
void handle_reset_password(Handler& h) { login_routes_detail::reset_password(h); }
void handle_change_password(Handler& h) { login_routes_detail::change_password(h); }

}  // namespace kelo::accounts

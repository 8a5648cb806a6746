// The administrator's account console (list, updates, activity feed) and the two
// self-service operations every user has: the own profile and deleting the own account.
// Every change is one read-change-write of the user store under its mutex; sessions are
// ended afterwards, never while the store mutex is held.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "accounts/account_routes.h"
#include "accounts/admin_activity.h"
#include "accounts/cloud.h"
#include "accounts/sessions.h"
#include "accounts/user_store.h"
#include "core/errors.h"
#include "core/runtime_log.h"
#include "core/text_util.h"
#include "core/text_util.h"
#include "service/handler.h"

namespace kelo::accounts {

namespace admin_detail {

// Cut, not refused: utf8_prefix keeps the first 20 characters of the trimmed customer name,
// counted in UTF-8 characters rather than bytes.
constexpr size_t CUSTOMER_NAME_MAX_CHARS = 20;
constexpr size_t NOTE_MAX_CHARS = 500;
// Nicknames are cut to 20 characters the same way, but an avatar over AVATAR_MAX_CHARS characters
// is refused outright.
constexpr size_t NICKNAME_MAX_CHARS = 20;
constexpr size_t AVATAR_MAX_CHARS = 200000;
// Matches the "新密码至少 6 位" message; utf8_length counts characters, so six CJK characters pass.
constexpr size_t ADMIN_PASSWORD_RESET_MIN_CHARS = 6;
// The number of runtime log records handed to read_runtime_logs; only the matching events among
// them reach the feed, so it may hold fewer.
constexpr size_t ACTIVITY_LOG_RECORDS = 200;
constexpr size_t ACTIVITY_LIMIT = 500;

// The empty tag is a valid choice: set_or_remove then removes "relation". Any value not listed is
// answered 400 "未知标签".
const char* const RELATION_TAGS[] = {"", "vip", "colleague", "followup", "friend"};

// A refusal decided inside the store's read-change-write, answered after it.
struct Refusal {
  int status;
  std::string message;
};

// The request body as an object; a body that is not a JSON object is the client's mistake
// and is answered 400 rather than reaching the generic 500 answer.
std::optional<Json> read_body_object(service::Handler& h) {
  // A body that reads as something other than an object is expected to raise ValueError here; it
  // is answered 400 and the caller returns on nullopt.
  try {
    return h.read_json_body();
  } catch (const ValueError&) {
    h.send_error(400, "请求内容格式不正确");
    return std::nullopt;
  }
}

// A text member of a request: absent or null read as "", numbers as their digits (a phone
// key typed as a number still names its record); anything else is not text.
std::optional<std::string> request_text(const Json& body, const char* name) {
  auto it = body.find(name);
  // Absent and null both give "", so set_profile without "name" clears the stored customer name.
  if (it == body.end() || it->is_null()) return std::string();
  if (it->is_string()) return it->get<std::string>();
  // An integer key such as 13800000000 dumps to "13800000000"; floats, booleans, arrays and
  // objects give nullopt.
  if (it->is_number_integer()) return it->dump();
  return std::nullopt;
}

std::string trimmed(std::string_view s) { return std::string(trim_whitespace(s)); }

std::string record_text(const Json& record, const char* name) {
  auto it = record.find(name);
  // Non-string values read as "", like absent ones.
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Integer seconds of a stored time; a fraction is dropped, anything not a number reads as 0.
long long record_seconds(const Json& record, const char* name) {
  auto it = record.find(name);
  if (it == record.end()) return 0;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) {
    double v = it->get<double>();
    // v == v rejects NaN, and the range check keeps the cast defined; 1700000000.7 gives
    // 1700000000, and 1e19 gives 0.
    return v == v && v > -9e18 && v < 9e18 ? static_cast<long long>(v) : 0;
  }
  return 0;
}

bool is_admin_record(const Json& record) { return record_text(record, "role") == "admin"; }

// The phone whose sessions an account change ends: the record's phone, else its key.
std::string account_phone(const Json& record, const std::string& key) {
  std::string phone = record_text(record, "phone");
  return phone.empty() ? key : phone;
}

// Missing role reads "user", and "disabled" is true only when stored as the boolean true, so a
// string "true" lists as enabled.
Json list_item(const std::string& key, const Json& record) {
  Json item = Json::object();
  item["key"] = key;
  item["phone"] = record_text(record, "phone");
  item["provider"] = record_text(record, "provider");
  std::string role = record_text(record, "role");
  item["role"] = role.empty() ? "user" : role;
  auto disabled = record.find("disabled");
  item["disabled"] = disabled != record.end() && disabled->is_boolean() && disabled->get<bool>();
  item["created_at"] = record_seconds(record, "created_at");
  item["last_login_at"] = record_seconds(record, "last_login_at");
  auto methods = record.find("login_methods");
  item["login_methods"] = methods != record.end() && methods->is_array() ? *methods : Json::array();
  item["relation"] = record_text(record, "relation");
  item["cust_name"] = record_text(record, "cust_name");
  item["note"] = record_text(record, "note");
  return item;
}

// Sets or, for an empty value, removes a text member.
void set_or_remove(Json& record, const char* name, const std::string& value) {
  if (value.empty()) record.erase(name);
  else record[name] = value;
}

// The std::set removes duplicates and sorts: ["sms", "password"] plus "password" is written back
// as ["password", "sms"]. Non-string entries are dropped.
void add_login_method(Json& record, const std::string& method) {
  std::set<std::string> methods;
  auto it = record.find("login_methods");
  if (it != record.end() && it->is_array())
    for (const Json& m : *it)
      if (m.is_string()) methods.insert(m.get<std::string>());
  methods.insert(method);
  Json list = Json::array();
  for (const std::string& m : methods) list.push_back(m);
  record["login_methods"] = std::move(list);
}

struct Activity {
  long long ts;
  Json event;
};

Json activity_event(long long ts, const char* type, const std::string& phone, const std::string& text) {
  Json e = Json::object();
  e["ts"] = ts;
  e["type"] = type;
  e["phone"] = phone;
  e["text"] = text;
  return e;
}

}  // namespace admin_detail

using namespace admin_detail;

// A stored time of 0 (absent or unreadable) gives no store event, but log entries are kept even
// when their time reads 0, so they sink to the end.
Json build_admin_activity(size_t limit) {
  std::vector<Activity> events;
  Json store = read_users();
  for (auto it = store["users"].begin(); it != store["users"].end(); ++it) {
    const Json& record = it.value();
    if (!record.is_object() || is_admin_record(record)) continue;
    std::string phone = record_text(record, "phone");
    // Records without a phone are shown under their store key, as account_phone does.
    if (phone.empty()) phone = it.key();
    if (long long created = record_seconds(record, "created_at"))
      events.push_back({created, activity_event(created, "register", phone, "注册账号")});
    if (long long login = record_seconds(record, "last_login_at"))
      events.push_back({login, activity_event(login, "login", phone, "登录（最近一次）")});
  }
  // Maps a runtime log event name to the feed's type; self-deletions logged as "account_deleted"
  // appear as "delete".
  static const std::pair<const char*, const char*> LOG_EVENTS[] = {
      {"login_failed", "login_failed"}, {"register_failed", "register_failed"}, {"account_deleted", "delete"}};
  Json logs = read_runtime_logs(static_cast<int>(ACTIVITY_LOG_RECORDS));
  for (const Json& entry : logs["entries"]) {
    if (!entry.is_object()) continue;
    std::string event = record_text(entry, "event");
    // The names are distinct, so an entry adds at most one event.
    for (const auto& [name, type] : LOG_EVENTS) {
      if (event != name) continue;
      long long ts = record_seconds(entry, "time");
      events.push_back({ts, activity_event(ts, type, record_text(entry, "phone"), record_text(entry, "message"))});
    }
  }
  // Stable, so on equal times store events stay ahead of log events, as collected.
  std::stable_sort(events.begin(), events.end(), [](const Activity& a, const Activity& b) { return a.ts > b.ts; });
  Json out = Json::array();
  // Only the newest `limit` events are moved out; the rest are discarded.
  for (size_t i = 0; i < events.size() && i < limit; ++i) out.push_back(std::move(events[i].event));
  return out;
}

void handle_users(Handler& h) {
  Json store = read_users();
  std::vector<Json> items;
  for (auto it = store["users"].begin(); it != store["users"].end(); ++it)
    if (it.value().is_object()) items.push_back(list_item(it.key(), it.value()));
  // Newest sign-in first; accounts that never signed in (0) last; ties keep the store's order.
  std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
    // at() cannot throw: list_item always sets last_login_at as an integer.
    long long x = a.at("last_login_at").get<long long>(), y = b.at("last_login_at").get<long long>();
    // Zero sorts last: x=0, y=5 gives false (a after b); x=5, y=0 gives true; both nonzero compare
    // descending.
    if ((x == 0) != (y == 0)) return y == 0;
    return x > y;
  });
  Json users = Json::array();
  for (Json& item : items) users.push_back(std::move(item));
  Json answer = Json::object();
  answer["users"] = std::move(users);
  h.send_json(answer);
}

void handle_admin_activity(Handler& h) {
  Json answer = Json::object();
  answer["events"] = build_admin_activity(ACTIVITY_LIMIT);
  h.send_json(answer);
}

void handle_user_update(Handler& h) {
  std::optional<Json> body = read_body_object(h);
  if (!body) return;
  std::optional<std::string> raw_key = request_text(*body, "key");
  std::optional<std::string> raw_action = request_text(*body, "action");
  // A key or action of a non-text type (e.g. an array) is refused before the store is opened.
  if (!raw_key || !raw_action) return h.send_error(400, "请求内容格式不正确");
  const std::string key = trimmed(*raw_key), action = trimmed(*raw_action);
  std::optional<Json> admin = h.current_user();
  // Without a current user admin_phone is "", and since self needs a non-empty stored phone, no
  // record is then treated as the caller's own.
  const std::string admin_phone = admin ? record_text(*admin, "phone") : "";

  std::optional<Refusal> refusal;
  std::string phone_to_sign_out;
  bool deleted = false;
  // Every refusal records a Refusal and returns false; the reply is sent only after update_users
  // returns.
  update_users([&](Json& store) {
    Json& users = store["users"];
    auto it = users.find(key);
    if (key.empty() || it == users.end() || !it->is_object()) {
      refusal = Refusal{404, "用户不存在"};
      return false;
    }
    Json& record = *it;
    const std::string phone = account_phone(record, key);
    const std::string record_phone = record_text(record, "phone");
    // Self is decided by the stored phone, not the key, so a record without a phone is never the
    // caller's own.
    const bool self = !record_phone.empty() && record_phone == admin_phone;
    auto refuse = [&](int status, std::string message) {
      refusal = Refusal{status, std::move(message)};
      return false;
    };
    if (action == "disable") {
      if (self) return refuse(400, "不能禁用自己");
      record["disabled"] = true;
      phone_to_sign_out = phone;
    } else if (action == "enable") {
      // Enabling ends no sessions; only changes that can revoke access set phone_to_sign_out.
      record.erase("disabled");
    } else if (action == "set_relation") {
      std::optional<std::string> relation = request_text(*body, "relation");
      // Absent or null relation gives "" and clears the tag; a non-text relation becomes "?",
      // which is not in RELATION_TAGS and is refused.
      std::string tag = relation ? trimmed(*relation) : "?";
      if (std::find(std::begin(RELATION_TAGS), std::end(RELATION_TAGS), tag) == std::end(RELATION_TAGS))
        return refuse(400, "未知标签");
      set_or_remove(record, "relation", tag);
    } else if (action == "set_profile") {
      std::optional<std::string> name = request_text(*body, "name"), note = request_text(*body, "note");
      if (!name || !note) return refuse(400, "请求内容格式不正确");
      // Trimmed, then cut to 20 characters; an empty result removes the member.
      set_or_remove(record, "cust_name", utf8_prefix(trim_whitespace(*name), CUSTOMER_NAME_MAX_CHARS));
      set_or_remove(record, "note", utf8_prefix(trim_whitespace(*note), NOTE_MAX_CHARS));
    } else if (action == "reset_password") {
      auto it_pw = body->find("new_password");
      std::string password = it_pw != body->end() && it_pw->is_string() ? it_pw->get<std::string>() : "";
      // Absent or null password reads "" and fails the length check below; any other non-string is
      // a format error.
      if (it_pw != body->end() && !it_pw->is_string() && !it_pw->is_null())
        return refuse(400, "请求内容格式不正确");
      if (utf8_length(password) < ADMIN_PASSWORD_RESET_MIN_CHARS) return refuse(400, "新密码至少 6 位");
      record["password_hash"] = password_hash(password);
      add_login_method(record, "password");
      // Resetting one's own password keeps the administrator's current session.
      if (!self) phone_to_sign_out = phone;
    } else if (action == "set_role") {
      std::optional<std::string> raw_role = request_text(*body, "role");
      std::string role = raw_role ? trimmed(*raw_role) : "";
      if (role != "user" && role != "admin") return refuse(400, "未知角色");
      if (self && role == "user") return refuse(400, "不能取消自己的管理员权限");
      record["role"] = role;
      phone_to_sign_out = phone;  // also the administrator's own: the session carries the role
    } else if (action == "delete") {
      if (self) return refuse(400, "不能删除自己");
      // An administrator account is deleted in two steps: set_role to "user", then delete.
      if (is_admin_record(record)) return refuse(400, "不能删除管理员账号，请先取消其管理员权限再删");
      // phone was copied before erasing, since `record` refers into the erased member.
      users.erase(key);
      phone_to_sign_out = phone;
      deleted = true;
    } else {
      return refuse(400, "未知操作");
    }
    return true;
  });
  // Sending and signing out happen after update_users returns, so neither runs while the store's
  // mutex is held.
  if (refusal) return h.send_error(refusal->status, refusal->message);
  if (!phone_to_sign_out.empty()) drop_sessions_of_phone(phone_to_sign_out);
  if (deleted) {
    Json fields = Json::object();
    // After a delete phone_to_sign_out holds the deleted account's phone, reused for the log.
    fields["phone"] = phone_to_sign_out;
    fields["operator"] = admin_phone;
    fields["client"] = h.client_address();
    write_runtime_log("info", "user_deleted_by_admin", "管理员删除了用户", fields);
  }
  Json answer = Json::object();
  answer["ok"] = true;
  h.send_json(answer);
}

void handle_profile(Handler& h) {
  std::optional<Json> user = h.current_user();
  if (!user) return h.send_error(401, "请先登录");
  std::optional<Json> body = read_body_object(h);
  if (!body) return;

  // Everything is checked before the store is touched, so a refused avatar also leaves a
  // nickname of the same request unwritten.
  std::optional<std::string> nickname, avatar;
  // Only presence matters here; a present null nickname reads "" and is stored as an empty
  // nickname, not removed.
  if (auto it = body->find("nickname"); it != body->end()) {
    std::optional<std::string> text = request_text(*body, "nickname");
    if (!text) return h.send_error(400, "请求内容格式不正确");
    nickname = utf8_prefix(trim_whitespace(*text), NICKNAME_MAX_CHARS);
  }
  if (auto it = body->find("avatar"); it != body->end()) {
    if (!it->is_null() && !it->is_string()) return h.send_error(400, "头像格式不支持");
    std::string value = it->is_string() ? it->get<std::string>() : "";
    // rfind with position 0 is a prefix test; the empty string is allowed and clears the avatar.
    if (!value.empty() && value.rfind("data:image/", 0) != 0) return h.send_error(400, "头像格式不支持");
    // Counted in characters, not bytes.
    if (utf8_length(value) > AVATAR_MAX_CHARS) return h.send_error(400, "头像太大,请换一张或裁小一点");
    avatar = std::move(value);
  }

  const std::string key = user_store_key(*user);
  bool found = false;
  std::string stored_nickname, stored_avatar;
  update_users([&](Json& store) {
    Json& users = store["users"];
    auto it = users.find(key);
    // A vanished record leaves found false and is answered 404 after the update.
    if (key.empty() || it == users.end() || !it->is_object()) return false;
    found = true;
    if (nickname) (*it)["nickname"] = *nickname;
    if (avatar) (*it)["avatar"] = *avatar;
    // Read back after writing, so the answer and sessions carry the stored values, including one
    // not sent in this request.
    stored_nickname = record_text(*it, "nickname");
    stored_avatar = record_text(*it, "avatar");
    return true;
  });
  if (!found) return h.send_error(404, "账号不存在");
  // Pages read the nickname and picture from the session, so they show the change at once.
  if (!cloud_mode_enabled()) {
    update_session_users(record_text(*user, "phone"), [&](Json& session_user) {
      session_user["nickname"] = stored_nickname;
      session_user["avatar"] = stored_avatar;
    });
  }
  Json answer = Json::object();
  answer["ok"] = true;
  answer["nickname"] = stored_nickname;
  answer["avatar"] = stored_avatar;
  h.send_json(answer);
}

void handle_account_delete(Handler& h) {
  std::optional<Json> user = h.current_user();
  if (!user) return h.send_error(401, "请先登录");
  const std::string key = user_store_key(*user);
  std::optional<Refusal> refusal;
  std::string phone;
  update_users([&](Json& store) {
    Json& users = store["users"];
    auto it = users.find(key);
    if (key.empty() || it == users.end() || !it->is_object()) {
      refusal = Refusal{404, "账号不存在"};
      return false;
    }
    // Administrators cannot delete themselves here; the store is left as read and 400 is answered.
    if (is_admin_record(*it)) {
      refusal = Refusal{400, "管理员账号不能在这里注销"};
      return false;
    }
    phone = account_phone(*it, key);
    users.erase(key);
    return true;
  });
  if (refusal) return h.send_error(refusal->status, refusal->message);
  // Sessions end only after the record is gone, outside the store's update.
  drop_sessions_of_phone(phone);
  Json fields = Json::object();
  fields["phone"] = phone;
  write_runtime_log("info", "account_deleted", "用户注销删号", fields);
  Json answer = Json::object();
  answer["ok"] = true;
  h.send_json(answer);
}

}  // namespace kelo::accounts

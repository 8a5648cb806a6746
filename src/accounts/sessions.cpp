#include "accounts/sessions.h"

#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "accounts/clock.h"
#include "accounts/user_store.h"
#include "core/data_dir.h"
#include "core/digest.h"
#include "core/fs_util.h"
#include "core/settings.h"
#include "core/text_util.h"

namespace kelo::accounts {

namespace fs = std::filesystem;

namespace sessions_detail {

constexpr size_t TOKEN_BYTES = 32;

// SESSIONS_LOCK guards SESSIONS, the table of live sessions keyed by session_key(token);
// each value is {"user": public user, "created_at": epoch seconds}. Never held together
// with the throttle's lock, and never across a file write.
std::mutex SESSIONS_LOCK;
std::map<std::string, Json> SESSIONS;

// Guards nothing in memory: it makes saves take their copy and write it one after the
// other, so the last write always carries the newest copy. Without it a save that copied
// the table earlier could land last and bring back a session that was signed out. Taken
// before SESSIONS_LOCK, never after it.
std::mutex SESSIONS_FILE_LOCK;

bool is_hashed_key(const std::string& key) { return key.rfind(SESSION_KEY_PREFIX, 0) == 0; }

bool phone_matches(const Json& session, std::string_view phone) {
  if (!session.is_object()) return false;
  auto user = session.find("user");
  if (user == session.end() || !user->is_object()) return false;
  auto value = user->find("phone");
  return value != user->end() && value->is_string() && value->get_ref<const std::string&>() == phone;
}

}  // namespace sessions_detail

using sessions_detail::SESSIONS;
using sessions_detail::SESSIONS_LOCK;

fs::path sessions_path() { return data_dir() / SESSIONS_FILE_NAME; }

std::string session_key(std::string_view token) { return SESSION_KEY_PREFIX + sha256_hex(token); }

void load_sessions() {
  Json file;
  try {
    file = parse_json(read_file(sessions_path()));
  } catch (const std::exception&) {
    return;
  }
  if (!file.is_object()) return;
  bool had_raw_tokens = false;
  {
    std::lock_guard lock(SESSIONS_LOCK);
    SESSIONS.clear();
    for (auto& [key, session] : file.items()) {
      bool hashed = sessions_detail::is_hashed_key(key);
      if (!hashed) had_raw_tokens = true;
      if (key.empty() || !session.is_object()) continue;
      auto user = session.find("user");
      if (user == session.end() || !user->is_object() || session_expired(session)) continue;
      SESSIONS[hashed ? key : session_key(key)] = session;
    }
  }
  // Raw tokens on disk are live credentials: replace that file now, not at the next sign-in.
  if (had_raw_tokens) save_sessions();
}

void save_sessions() {
  try {
    std::lock_guard file_lock(sessions_detail::SESSIONS_FILE_LOCK);
    Json copy = Json::object();
    {
      std::lock_guard lock(SESSIONS_LOCK);
      for (const auto& [key, session] : SESSIONS) copy[key] = session;
    }
    prepare_data_dir_once();
    write_file_atomic(sessions_path(), dump_json_compact(copy));
  } catch (const std::exception& e) {
    std::cerr << "保存会话失败：" << e.what() << std::endl;
  }
}

std::string create_session(const Json& user_record) {
  std::string token = base64url(random_bytes(sessions_detail::TOKEN_BYTES));
  Json session = Json::object();
  session["user"] = public_user(user_record);
  session["created_at"] = accounts_now();
  {
    std::lock_guard lock(SESSIONS_LOCK);
    SESSIONS[session_key(token)] = std::move(session);
  }
  save_sessions();
  return token;
}

bool end_session(std::string_view token) {
  if (token.empty()) return false;
  std::string key = session_key(token);
  bool removed;
  {
    std::lock_guard lock(SESSIONS_LOCK);
    removed = SESSIONS.erase(key) > 0;
  }
  if (removed) save_sessions();
  return removed;
}

void drop_sessions_of_phone(std::string_view phone) {
  if (phone.empty()) return;
  bool removed = false;
  {
    std::lock_guard lock(SESSIONS_LOCK);
    for (auto it = SESSIONS.begin(); it != SESSIONS.end();) {
      if (sessions_detail::phone_matches(it->second, phone)) {
        it = SESSIONS.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
  }
  if (removed) save_sessions();
}

bool session_expired(const Json& session) {
  double created_at = 0;
  if (session.is_object()) {
    auto it = session.find("created_at");
    if (it != session.end() && it->is_number()) created_at = it->get<double>();
  }
  return accounts_now() - created_at > static_cast<double>(settings().session_ttl_seconds);
}

std::optional<Json> session_user(std::string_view token) {
  if (token.empty()) return std::nullopt;
  try {
    std::string key = session_key(token);
    std::optional<Json> user;
    bool expired = false;
    {
      std::lock_guard lock(SESSIONS_LOCK);
      auto it = SESSIONS.find(key);
      if (it == SESSIONS.end()) return std::nullopt;
      if (session_expired(it->second)) {
        SESSIONS.erase(it);
        expired = true;
      } else if (auto u = it->second.find("user"); u != it->second.end() && u->is_object()) {
        user = *u;
      }
    }
    if (expired) save_sessions();
    return user;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void update_session_users(std::string_view phone, const std::function<void(Json& user)>& change) {
  if (phone.empty()) return;
  bool changed = false;
  {
    std::lock_guard lock(SESSIONS_LOCK);
    for (auto& [key, session] : SESSIONS) {
      if (!sessions_detail::phone_matches(session, phone)) continue;
      Json& user = session["user"];
      Json before = user;
      change(user);
      if (user != before) changed = true;
    }
  }
  if (changed) save_sessions();
}

size_t session_count_for_tests() {
  std::lock_guard lock(SESSIONS_LOCK);
  return SESSIONS.size();
}

void clear_sessions_for_tests() {
  std::lock_guard lock(SESSIONS_LOCK);
  SESSIONS.clear();
}

}  // namespace kelo::accounts

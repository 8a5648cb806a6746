#include "accounts/user_store.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/data_dir.h"
#include "core/digest.h"
#include "core/errors.h"
#include "core/fs_util.h"
#include "core/settings.h"
#include "core/text_util.h"

namespace kelo::accounts {

namespace fs = std::filesystem;

namespace user_store_detail {

constexpr size_t SALT_BYTES = 16;

// The text value of `key` in `record`, or `fallback` when the record is not an object or the
// value is absent or not text.
std::string text_field(const Json& record, const char* key, const std::string& fallback) {
  if (!record.is_object()) return fallback;
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// Whether `bytes` parse as a store: an object whose `users` is an object.
bool is_store_text(const std::string& bytes) {
  try {
    Json parsed = parse_json(bytes);
    if (!parsed.is_object()) return false;
    auto it = parsed.find("users");
    return it != parsed.end() && it->is_object();
  } catch (const std::exception&) {
    return false;
  }
}

// Copies the current store to ".bak" before it is replaced. A current file that is not a
// store (damaged, cut short, or `users` not an object) would read as empty, so the write
// about to happen replaces it with far less; its bytes also go to a ".damaged-<time>" copy
// that later writes never touch. Every failure here is ignored: the backup must not stop
// the write it protects.
void back_up_current_store(const fs::path& path) {
  std::string old;
  try {
    old = read_file(path);
  } catch (const std::exception&) {
    return;
  }
  try {
    write_file_atomic(fs::path(path.string() + ".bak"), old);
  } catch (const std::exception&) {
  }
  if (trim_whitespace(old).empty() || is_store_text(old)) return;
  try {
    fs::path damaged = path.string() + ".damaged-" + std::to_string(static_cast<long long>(now_seconds()));
    if (!fs::exists(damaged)) write_file_atomic(damaged, old);
  } catch (const std::exception&) {
  }
}

}  // namespace user_store_detail

std::string normalize_phone(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

bool is_valid_phone(std::string_view text) {
  std::string phone = normalize_phone(text);
  return phone.size() == 11 && phone[0] == '1';
}

std::string password_hash(std::string_view password, std::string_view salt) {
  std::string salt_text = salt.empty() ? hex_lower(random_bytes(user_store_detail::SALT_BYTES)) : std::string(salt);
  std::string material = salt_text + ":" + std::string(password);
  return std::string(PASSWORD_SCHEME) + "$" + salt_text + "$" + sha256_hex(material);
}

bool verify_password(std::string_view password, std::string_view stored) {
  size_t first = stored.find('$');
  if (first == std::string_view::npos) return false;
  size_t second = stored.find('$', first + 1);
  if (second == std::string_view::npos) return false;
  std::string_view scheme = stored.substr(0, first);
  std::string_view salt = stored.substr(first + 1, second - first - 1);
  if (scheme != PASSWORD_SCHEME) return false;
  // An empty salt would make password_hash draw a fresh one; say no plainly instead.
  if (salt.empty()) return false;
  return constant_time_equal(password_hash(password, salt), stored);
}

fs::path users_path() { return data_dir() / USERS_FILE_NAME; }

Json read_users() {
  Json store;
  try {
    store = parse_json(read_file(users_path()));
  } catch (const std::exception&) {
    store = Json::object();
  }
  if (!store.is_object()) store = Json::object();
  auto it = store.find("users");
  if (it == store.end() || !it->is_object()) store["users"] = Json::object();
  return store;
}

void write_users(const Json& store) {
  prepare_data_dir_once();
  fs::path path = users_path();
  std::string text = dump_json_pretty(store);
  fs::path temp = path.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(current_thread_number());
  user_store_detail::back_up_current_store(path);
  write_file_atomic(path, text, temp);
}

Json public_user(const Json& record) {
  Json user = Json::object();
  user["phone"] = user_store_detail::text_field(record, "phone", "");
  user["role"] = user_store_detail::text_field(record, "role", "user");
  user["provider"] = user_store_detail::text_field(record, "provider", "");
  return user;
}

std::string user_store_key(const Json& user) {
  std::string phone = user_store_detail::text_field(user, "phone", "");
  if (!phone.empty()) return phone;
  std::string provider = user_store_detail::text_field(user, "provider", "");
  if (!provider.empty()) return provider + ":test";
  return "";
}

bool admin_password_is_default(const Json& record) {
  if (user_store_detail::text_field(record, "role", "user") != "admin") return false;
  std::string hash = user_store_detail::text_field(record, "password_hash", "");
  if (hash.empty()) return true;
  return verify_password(settings().admin_password, hash);
}

std::mutex& user_store_mutex() {
  // Guards every read-change-write of "users.json", so concurrent changes cannot lose
  // each other's update.
  static std::mutex mutex;
  return mutex;
}

void update_users(const std::function<bool(Json& store)>& change) {
  std::lock_guard lock(user_store_mutex());
  Json store = read_users();
  if (change(store)) write_users(store);
}

}  // namespace kelo::accounts

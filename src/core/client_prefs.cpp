#include "core/client_prefs.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/data_dir.h"
#include "core/fs_util.h"
#include "core/text_util.h"

namespace kelo {

namespace client_prefs_detail {

// Guards every read-modify-write of the preferences file (route writes and the start-up
// clean-up). Plain reads take no lock: the file is only ever replaced in one step.
std::mutex _CLIENT_PREFS_LOCK;

fs::path prefs_file(const fs::path& dir) { return dir / CLIENT_PREFS_FILE_NAME; }

Json read_prefs_object(const fs::path& file) {
  try {
    Json value = parse_json(read_file(file));
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return Json::object();
}

// The temporary name is fixed ("client_prefs.json.tmp"): every writer holds the lock.
void write_prefs_object(const fs::path& file, const Json& prefs) {
  fs::path temp = file;
  temp += ".tmp";
  write_file_atomic(file, dump_json_pretty(prefs), temp);
}

// Removes "pw" from an account object; true when it had one.
bool drop_password(Json& account) {
  if (!account.is_object() || !account.contains("pw")) return false;
  account.erase("pw");
  return true;
}

// JSON text with ", " and ": " between members, as the front end wrote it.
std::string dump_spaced(const Json& value) {
  if (value.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += dump_json_compact(Json(it.key())) + ": " + dump_spaced(it.value());
    }
    return out + "}";
  }
  if (value.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + dump_spaced(value[i]);
    return out + "]";
  }
  return dump_json_compact(value);
}

}  // namespace client_prefs_detail

using namespace client_prefs_detail;

fs::path client_prefs_path() { return prefs_file(data_dir()); }

Json read_client_prefs() { return read_prefs_object(client_prefs_path()); }

bool is_valid_client_pref_key(const std::string& key) {
  return key.rfind(CLIENT_PREF_KEY_PREFIX, 0) == 0 && utf8_length(key) <= CLIENT_PREF_KEY_MAX_CHARS;
}

void update_client_pref(const std::string& key, const std::optional<std::string>& value) {
  std::lock_guard lock(_CLIENT_PREFS_LOCK);
  const fs::path file = client_prefs_path();
  Json prefs = read_prefs_object(file);
  if (!value) {
    if (!prefs.contains(key)) return;
    prefs.erase(key);
  } else {
    prefs[key] = utf8_prefix(*value, CLIENT_PREF_VALUE_MAX_CHARS);
  }
  write_prefs_object(file, prefs);
}

bool strip_saved_passwords_from_client_prefs(const fs::path& dir) {
  try {
    std::lock_guard lock(_CLIENT_PREFS_LOCK);
    const fs::path file = prefs_file(dir);
    Json prefs;
    try {
      prefs = parse_json(read_file(file));
    } catch (const std::exception&) {
      return false;
    }
    if (!prefs.is_object()) return false;
    bool changed = false;
    for (const char* key : {"kelo:adminAccount", "kelo:accounts"}) {
      auto it = prefs.find(key);
      if (it == prefs.end() || !it->is_string()) continue;
      Json accounts;
      try {
        accounts = parse_json(it->get<std::string>());
      } catch (const std::exception&) {
        continue;
      }
      bool removed = false;
      if (accounts.is_object()) {
        removed = drop_password(accounts);
      } else if (accounts.is_array()) {
        for (Json& account : accounts) removed = drop_password(account) || removed;
      }
      if (!removed) continue;
      *it = dump_spaced(accounts);
      changed = true;
    }
    if (!changed) return false;
    write_prefs_object(file, prefs);
    return true;
  } catch (const std::exception&) {
    return false;  // best effort: the next start tries again
  }
}

void scrub_saved_client_passwords(const fs::path& data_dir) { strip_saved_passwords_from_client_prefs(data_dir); }

}  // namespace kelo

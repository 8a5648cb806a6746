// The front end's preferences on this machine ("client_prefs.json"): remembered sign-in
// accounts and one-time hints, keyed "kelo:…". They belong to the machine, not to a user,
// so only requests from the machine itself may see them. Every change rewrites the whole
// file under one lock and moves it into place in one step.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json_util.h"

namespace kelo {

inline constexpr const char* CLIENT_PREFS_FILE_NAME = "client_prefs.json";
inline constexpr const char* CLIENT_PREF_KEY_PREFIX = "kelo:";
inline constexpr std::size_t CLIENT_PREF_KEY_MAX_CHARS = 64;
inline constexpr std::size_t CLIENT_PREF_VALUE_MAX_CHARS = 20000;

// "client_prefs.json" in the data directory.
std::filesystem::path client_prefs_path();

// The file's object; a missing, unreadable, non-JSON or non-object file reads as {}.
Json read_client_prefs();

// Whether `key` (already trimmed) is one the store accepts: "kelo:" then at most 64
// characters in all.
bool is_valid_client_pref_key(const std::string& key);

// Sets `key` to `value` (cut to 20000 characters), or deletes it when `value` is none.
// Throws OSError when the file cannot be written; the old file then stays as it was.
void update_client_pref(const std::string& key, const std::optional<std::string>& value);

// Removes the "pw" members older front ends saved beside remembered accounts in the
// preferences file of `data_dir`. Rewrites the file only when something was removed;
// never throws and never reveals the removed values. Returns whether it rewrote the file.
bool strip_saved_passwords_from_client_prefs(const std::filesystem::path& data_dir);

}  // namespace kelo

// The user store: every account of the installation in "users.json" in the data directory,
// read whole and rewritten whole through one atomic rename with a one-generation backup.
// Also phone-number normalisation, the salted password hash, the public form of a user that
// sessions carry, and the test whether an administrator still has the initial password.
#pragma once
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json_util.h"

namespace kelo::accounts {

inline constexpr const char* USERS_FILE_NAME = "users.json";
inline constexpr const char* PASSWORD_SCHEME = "sha256";

// `text` with every character that is not an ASCII decimal digit removed.
std::string normalize_phone(std::string_view text);
// Whether the normalised form is 11 digits beginning with "1".
bool is_valid_phone(std::string_view text);

// "sha256$<salt>$<SHA-256 hex of '<salt>:<password>'>"; an empty `salt` draws a fresh one
// (16 secure random bytes as 32 lowercase hex digits).
std::string password_hash(std::string_view password, std::string_view salt = {});
// Whether `password` hashes to `stored` under its salt (compared in constant time). Another
// scheme, an empty salt or a text that is not three "$"-separated parts never verifies.
bool verify_password(std::string_view password, std::string_view stored);

// "users.json" in the data directory.
std::filesystem::path users_path();
// The whole store, always an object with a `users` object. A missing, unreadable or
// unparsable file reads as an empty store; a `users` that is not an object becomes empty
// while the other keys stay.
Json read_users();
// Replaces the file: writes "users.json.tmp-<pid>-<thread>", copies the current file to
// "users.json.bak" (failures of that copy are ignored) and renames the temporary file over
// the store. A current file that is not a readable store is also kept once as
// "users.json.damaged-<epoch seconds>", so that the next writes cannot rotate its bytes out
// of the backup. Throws OSError when the store cannot be written; the old file then stays.
void write_users(const Json& store);

// {phone, role, provider} of a record, with "", "user", "" for absent or non-text values.
Json public_user(const Json& record);
// The phone number when not empty, else "<provider>:test" when a provider is named, else "".
std::string user_store_key(const Json& user);
// True for an administrator record without a password hash, or whose hash still verifies
// the initial administrator password; false for every other record.
bool admin_password_is_default(const Json& record);

// The one process-wide mutex around every read-change-write of the store. Plain reads need
// no lock: the atomic replace means a reader always sees a whole file.
std::mutex& user_store_mutex();
// A read-change-write under that mutex: reads the store, calls `change`, writes it when
// `change` returns true. Failures of `change` or of the write reach the caller.
void update_users(const std::function<bool(Json& store)>& change);

}  // namespace kelo::accounts

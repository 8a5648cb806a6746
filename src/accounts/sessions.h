// The table of live sessions: who holds which token, since when. Mirrored to
// "sessions.json" in the data directory so that a restart signs nobody out. Sessions live a
// fixed time from creation; expiry is noticed when a token is presented and at load.
//
// Tokens are secrets, so neither the file nor the table holds them: both key each session
// by "sha256:" + the SHA-256 hex of its token, and a lookup hashes the presented token.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_util.h"

namespace kelo::accounts {

inline constexpr const char* SESSIONS_FILE_NAME = "sessions.json";
inline constexpr const char* SESSION_COOKIE_NAME = "kelo_session";
inline constexpr const char* SESSION_KEY_PREFIX = "sha256:";

// "sessions.json" in the data directory.
std::filesystem::path sessions_path();
// "sha256:" + 64 lowercase hex digits of SHA-256(token): the key a token is kept under.
std::string session_key(std::string_view token);

// Rebuilds the table from the file, minus expired and malformed entries. A missing or
// damaged file leaves the table as it is. Entries of older files keyed by the raw token are
// taken over under their hashed keys and the file is rewritten at once.
void load_sessions();
// Writes the whole table to the file. Never throws: a failure is printed on standard error
// and the table in memory stays authoritative.
void save_sessions();

// Registers a session for the public form of `user_record`, saves, and returns the token:
// 32 secure random bytes in URL-safe Base64 without padding (43 characters).
std::string create_session(const Json& user_record);
// Sign-out: removes the token's session; saves and returns true when there was one.
bool end_session(std::string_view token);
// Ends every session whose user has exactly this phone number ("" ends nothing).
void drop_sessions_of_phone(std::string_view phone);
// Whether now minus `created_at` (0 when missing or not a number) exceeds the lifetime.
bool session_expired(const Json& session);
// The session's user for `token`, or nullopt when the token is empty, unknown, expired
// (the session is then removed and the file saved) or its user is not an object.
// Never throws.
std::optional<Json> session_user(std::string_view token);
// Calls `change` on the `user` of every session of `phone` (a profile update adds nickname
// and avatar) and saves when any changed. `change` runs under the table's mutex and must not
// call back into this module.
void update_session_users(std::string_view phone, const std::function<void(Json& user)>& change);

// The value of the first "kelo_session" piece of a Cookie header, or "". Pieces are split at
// ";", trimmed and split at their first "=".
std::string session_token_from_cookie(std::string_view cookie_header);

// Test helpers: the number of sessions in the table, and emptying it without saving.
size_t session_count_for_tests();
void clear_sessions_for_tests();

}  // namespace kelo::accounts

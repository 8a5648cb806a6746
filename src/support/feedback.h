// Feedback tickets: a signed-in user's problem report, stored in "feedback.json" (the
// newest 500), forwarded at once to the support staff through an outside push service
// when one is configured, listed back to its author and answered by the administrator.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json_util.h"

namespace kelo::support {

inline constexpr const char* FEEDBACK_FILE_NAME = "feedback.json";
inline constexpr std::size_t FEEDBACK_KEEP_MAX = 500;
inline constexpr std::size_t FEEDBACK_CONTENT_MIN_CHARS = 5;
inline constexpr std::size_t FEEDBACK_CONTENT_MAX_CHARS = 1000;
inline constexpr std::size_t FEEDBACK_CONTACT_MAX_CHARS = 100;
inline constexpr std::size_t FEEDBACK_REPLY_MAX_CHARS = 500;
inline constexpr double FEEDBACK_PUSH_TIMEOUT_SECONDS = 10.0;

std::filesystem::path feedback_path();

// The tickets, oldest first; a missing, unreadable or malformed file reads as none, and
// anything in the list that is not an object is left out.
Json read_feedback_items();
// Writes the last FEEDBACK_KEEP_MAX tickets through a temporary file and a rename.
void write_feedback_items(const Json& items);

// Appends `ticket` under the feedback lock (read, append, write as one step).
void append_feedback_item(const Json& ticket);
// Sets the reply of ticket `id` (status "done", replied_at `now`) under the feedback lock;
// the changed ticket, or none when there is no such ticket.
std::optional<Json> reply_feedback_item(const std::string& id, const std::string& reply, long long now);

// A new open ticket with a random id.
Json make_feedback_ticket(const std::string& phone, const std::string& content, const std::string& contact,
                          long long created_at);

// The push request's parameters key1, key2, key3 for `ticket`.
std::string feedback_push_key1(const std::string& phone);
std::string feedback_push_key3(long long created_at);

// Sends `ticket` to `push_url` (default: the KELO_FEEDBACK_PUSH_URL setting): true only
// when the service answers a JSON object with code 200. Never throws; an empty address is
// false at once.
bool push_feedback_to_wechat(const Json& ticket);
bool push_feedback_to_wechat(const Json& ticket, const std::string& push_url, double timeout_seconds);

}  // namespace kelo::support

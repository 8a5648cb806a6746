// The runtime log: one compact JSON object per line in the data directory, appended by any
// thread under one mutex, rotated to a ".1" generation above 2 MiB. Writing never fails
// its caller.
#pragma once
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json_util.h"

namespace kelo {

inline constexpr const char* RUNTIME_LOG_FILE_NAME = "kelo-runtime.log.jsonl";
inline constexpr std::uintmax_t RUNTIME_LOG_MAX_BYTES = 2097152;
inline constexpr std::size_t LOG_VALUE_MAX_CHARS = 500;

// "kelo-runtime.log.jsonl" in the data directory; the previous generation adds ".1".
std::filesystem::path runtime_log_path();

// Bounds a field value: texts above `limit` characters become their first limit-1
// characters and "…", arrays keep their first 20 items and objects their first 40
// entries, at every depth.
Json log_value(const Json& value, std::size_t limit = LOG_VALUE_MAX_CHARS);

// Appends one record. `fields` is a JSON object of the event's own fields, in order; each
// value goes through log_value and the fields "password", "token", "password_hash" and
// "cookie" are dropped. Never throws.
void write_runtime_log(std::string_view level, std::string_view event, std::string_view message,
                       const Json& fields);
// The same without fields. (Overloads rather than a default argument, so that this header
// needs only the forward declaration of Json.)
void write_runtime_log(std::string_view level, std::string_view event, std::string_view message = "");

// Appends a level "error" record for `error`, with `error_type` and `traceback` (the last
// 4000 characters of its stack trace) before the caller's fields. Never throws.
void write_exception_log(std::string_view event, const std::exception& error, const Json& fields);
void write_exception_log(std::string_view event, const std::exception& error);

// The log payload: path, data_dir, app_dir, frozen, count, entries, has_more. `limit`
// 0 means 80; others are clamped to 1..200. Unreadable files and lines are skipped.
Json read_runtime_logs(int limit = 80);

// The ordinary user's view of a payload: only the events users may see, without the
// fields that name people or addresses, with `filtered` true.
Json redact_runtime_logs_for_user(const Json& payload);

}  // namespace kelo

// The runtime log: one compact JSON object per line in the data directory, appended by any
// thread under one mutex, rotated to a ".1" generation above 2 MiB. Writing never fails
// its caller.
#pragma once
#include <exception>
#include <string>
#include <string_view>

#include "core/json_util.h"

namespace kelo {

// Appends one record. `fields` is a JSON object of the event's own fields, in order; each
// value goes through the size-bounding value rule. Never throws.
void write_runtime_log(std::string_view level, std::string_view event, std::string_view message = "",
                       const Json& fields = Json::object());

// Appends a level "error" record for `error`, with `error_type` and `traceback` first.
void write_exception_log(std::string_view event, const std::exception& error, const Json& fields = Json::object());

// The log payload: path, data_dir, app_dir, frozen, count, entries, has_more.
Json read_runtime_logs(int limit = 80);

// The ordinary user's filtered view of a payload.
Json redact_runtime_logs_for_user(const Json& payload);

}  // namespace kelo

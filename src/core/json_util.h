// JSON text in the house style: non-ASCII written as itself, invalid UTF-8 replaced rather
// than thrown on, settings files indented by 2 blanks, line logs compact.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace kelo {

using Json = nlohmann::ordered_json;

// Compact form: separators "," and ":" without blanks.
std::string dump_json_compact(const Json& value);
// Indented by 2 blanks, as settings and list files are written.
std::string dump_json_pretty(const Json& value);
// Parses `text`; throws ValueError with the parser's message when it is not JSON.
Json parse_json(std::string_view text);

}  // namespace kelo

/*
 * Serialises JSON compact or indented by 2 blanks, with ensure_ascii off and invalid UTF-8
 * replaced instead of throwing. Parser exceptions are turned into ValueError.
 */
#include "core/json_util.h"

#include <nlohmann/json.hpp>

#include "core/errors.h"

namespace kelo {

std::string dump_json_compact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_json_pretty(const Json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Json parse_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw ValueError(e.what());
  }
}

}  // namespace kelo

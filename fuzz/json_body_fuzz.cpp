// libFuzzer entry for request bodies read as JSON: parsing any bytes either gives a value
// that writes back out (invalid UTF-8 replaced) or fails with the one error type routes catch.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/errors.h"
#include "core/json_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    kelo::Json value = kelo::parse_json(body);
    kelo::dump_json_compact(value);
  } catch (const kelo::ValueError&) {
  }
  return 0;
}

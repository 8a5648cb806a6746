// libFuzzer entry for the multipart parser: the first line is the request's Content-Type,
// the rest its body. Any bytes must parse to some parts or none, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  std::string_view type = newline == std::string_view::npos ? input : input.substr(0, newline);
  std::string_view body = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  kelo::service::FormParts parts = kelo::service::parse_multipart(type, body);
  for (const auto& [name, part] : parts)
    if (part.data.size() > body.size()) __builtin_trap();  // decoding never grows the data
  return 0;
}

// libFuzzer entry for the Cookie header: any bytes give the session token or "", and a token
// found is exactly the value of a "kelo_session" piece of the header.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/sessions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view header(reinterpret_cast<const char*>(data), size);
  std::string token = kelo::accounts::session_token_from_cookie(header);
  if (token.find(';') != std::string::npos) __builtin_trap();  // pieces end at ";"
  if (!token.empty() && header.find(std::string(kelo::accounts::SESSION_COOKIE_NAME) + "=" + token) == std::string_view::npos)
    __builtin_trap();
  return 0;
}

// Reading the session cookie stays apart from the session table: it is all a request's
// Cookie header reaches before a lookup, and the fuzz target drives it alone.
#include "accounts/sessions.h"
#include "core/text_util.h"

namespace kelo::accounts {

std::string session_token_from_cookie(std::string_view cookie_header) {
  size_t start = 0;
  while (start <= cookie_header.size()) {
    size_t end = cookie_header.find(';', start);
    if (end == std::string_view::npos) end = cookie_header.size();
    std::string_view piece = cookie_header.substr(start, end - start);
    start = end + 1;
    if (piece.find('=') == std::string_view::npos) continue;
    piece = trim_whitespace(piece);
    size_t eq = piece.find('=');
    if (piece.substr(0, eq) == SESSION_COOKIE_NAME) return std::string(piece.substr(eq + 1));
  }
  return "";
}

}  // namespace kelo::accounts

// The route tables of the web service: which paths exist for GET and POST, in which order
// they are tried, which gate each passes, and the static files of the front end.
#pragma once
#include <string>

namespace kelo::service {

class Handler;

// Answers one GET or POST request. Any failure that escapes a route becomes a 500 answer
// and an "http_get_error" / "http_post_error" log record.
void dispatch(Handler& h);

// A file of the web folder by its path below "/static/" (percent-decoded already).
void handle_static(Handler& h, const std::string& relative_path);

// Content type of a static file by its extension.
std::string static_content_type(const std::string& file_name);

}  // namespace kelo::service

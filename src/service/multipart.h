// Multipart form bodies (uploads from the search page). Hand-written rather than the HTTP
// library's, so that it is bounded by the body it is given, fuzzed on its own, undoes
// transfer encodings and lets a later part of the same name win.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::service {

// One part of a multipart form: file name (none for plain fields), content type, data.
struct FormPart {
  std::optional<std::string> filename;
  std::string content_type;
  std::string data;
};
using FormParts = std::map<std::string, FormPart>;

// Parses a multipart body whose boundary comes from `content_type`. Every part without a
// field name is skipped; base64 and quoted-printable transfer encodings are undone.
FormParts parse_multipart(std::string_view content_type, std::string_view body);

}  // namespace kelo::service

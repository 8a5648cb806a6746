/*
 * Splits a multipart body into named fields. parse_multipart takes the boundary from the
 * Content-Type through header_parameter and walks the body from one delimiter to the next. It
 * splits each part at its first blank line into header lines and data, and reads the field name,
 * file name, content type and transfer encoding from those headers. The data then goes through
 * decode_base64 or decode_quoted_printable when the part asks for it. Names, types and data are
 * copied into the returned map, so the map does not refer to the body.
 */
#include "service/multipart.h"

#include "core/text_util.h"

namespace kelo::service {

namespace multipart_detail {


// Parameter `name` of a header value such as `form-data; name="image"; filename="a.png"`.
std::optional<std::string> header_parameter(std::string_view value, std::string_view name) {
  // Parameters start after the first ';', so the leading token (the disposition or media type) is
  // never taken for a key.
  size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = value.substr(pos + 1);
    size_t eq = rest.find('=');
    size_t semi = rest.find(';');
    if (eq == std::string_view::npos) return std::nullopt;
    // A ';' before the next '=' marks a bare token without a value, as in `form-data; x; name=a`;
    // the scan moves to that ';' and tries again.
    if (semi != std::string_view::npos && semi < eq) {
      pos += 1 + semi;
      continue;
    }
    std::string key = ascii_lower(trim_whitespace(rest.substr(0, eq)));
    std::string_view raw = trim_whitespace(rest.substr(eq + 1));
    std::string val;
    size_t consumed;
    // A quoted value is copied up to the closing quote, and a backslash makes the next character
    // literal. consumed also counts the closing quote, e.g. `"image"` gives val image and consumed
    // 7.
    if (!raw.empty() && raw.front() == '"') {
      size_t i = 1;
      for (; i < raw.size() && raw[i] != '"'; ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        val.push_back(raw[i]);
      }
      consumed = i + 1;
    } else {
      // An unquoted value runs to the next ';' or the end of the text.
      size_t end = raw.find(';');
      val = std::string(trim_whitespace(raw.substr(0, end)));
      consumed = end == std::string_view::npos ? raw.size() : end;
    }
    // Keys compare without regard to case, and the match is exact, so asking for `name` never
    // matches `filename`.
    if (key == ascii_lower(name)) return val;
    // raw is a view into value, so the pointer difference is where the value starts. Adding
    // consumed lands just after the value, and the next ';' from there begins the next parameter.
    size_t offset = static_cast<size_t>(raw.data() - value.data()) + consumed;
    if (offset >= value.size()) return std::nullopt;
    pos = value.find(';', offset);
  }
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each alphabet character adds 6 bits, and whenever 8 or more are buffered the top 8 become one
// byte. Four characters give three bytes; two give one byte and the last 4 bits are dropped.
// Standard and URL-safe alphabets are both read, and padding or any other character is skipped.
std::string decode_base64(std::string_view in) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else continue;  // line breaks, padding
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

// Turns `=XY` hex escapes into bytes (e.g. `=41` becomes 65) and drops `=` followed by a line
// break. Any other `=` is kept as is, and the characters after it are copied on the following
// rounds.
std::string decode_quoted_printable(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '=') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 1 < in.size() && (in[i + 1] == '\n' || in[i + 1] == '\r')) {  // soft line break
      i += (in[i + 1] == '\r' && i + 2 < in.size() && in[i + 2] == '\n') ? 2 : 1;
      continue;
    }
    int hi = i + 1 < in.size() ? hex_value(in[i + 1]) : -1;
    int lo = i + 2 < in.size() ? hex_value(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      out.push_back('=');
      continue;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace multipart_detail

using namespace multipart_detail;

FormParts parse_multipart(std::string_view content_type, std::string_view body) {
  FormParts parts;
  // A content type that is not multipart yields an empty map.
  if (!ascii_lower(trim_whitespace(content_type)).starts_with("multipart/")) return parts;
  std::optional<std::string> boundary = header_parameter(content_type, "boundary");
  // An absent or empty boundary, or one over 200 characters, also yields no parts.
  if (!boundary || boundary->empty() || boundary->size() > 200) return parts;
  const std::string delimiter = "--" + *boundary;
  // Any text before the first delimiter is skipped.
  size_t pos = body.find(delimiter);
  while (pos != std::string_view::npos) {
    size_t after = pos + delimiter.size();
    // The closing delimiter is the boundary followed by `--`; parsing stops there even if more
    // text follows.
    if (body.substr(after, 2) == "--") break;  // closing delimiter
    // The rest of the delimiter line is skipped, and headers start on the next line.
    size_t header_start = body.find('\n', after);
    if (header_start == std::string_view::npos) break;
    ++header_start;
    // A part ends where the next delimiter line begins (after CRLF, or a bare LF from
    // lenient senders); a part that never ends is ignored.
    size_t data_end = body.find("\r\n" + delimiter, header_start);
    if (data_end == std::string_view::npos) data_end = body.find("\n" + delimiter, header_start);
    if (data_end == std::string_view::npos) break;
    std::string_view part = body.substr(header_start, data_end - header_start);
    // Headers end at the first blank line, with CRLF style tried before bare LF. A part without a
    // blank line is all headers and has no data.
    size_t blank = part.find("\r\n\r\n");
    size_t skip = 4;
    if (blank == std::string_view::npos) {
      blank = part.find("\n\n");
      skip = 2;
    }
    std::string_view head = blank == std::string_view::npos ? part : part.substr(0, blank);
    std::string_view data = blank == std::string_view::npos ? std::string_view() : part.substr(blank + skip);
    std::optional<std::string> name, filename;
    // Without a Content-Type header a part keeps text/plain. An empty encoding means the data is
    // used unchanged.
    std::string type = "text/plain", encoding;
    size_t line_start = 0;
    while (line_start < head.size()) {
      size_t line_end = head.find('\n', line_start);
      if (line_end == std::string_view::npos) line_end = head.size();
      std::string_view line = trim_whitespace(head.substr(line_start, line_end - line_start));
      line_start = line_end + 1;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string key = ascii_lower(trim_whitespace(line.substr(0, colon)));
      std::string_view value = trim_whitespace(line.substr(colon + 1));
      if (key == "content-disposition") {
        name = header_parameter(value, "name");
        filename = header_parameter(value, "filename");
      } else if (key == "content-type") {
        type = std::string(value);
      } else if (key == "content-transfer-encoding") {
        encoding = ascii_lower(value);
      }
    }
    if (name) {
      std::string bytes;
      if (encoding == "base64") bytes = decode_base64(data);
      else if (encoding == "quoted-printable") bytes = decode_quoted_printable(data);
      else bytes = std::string(data);
      // Assignment by name means a later part with the same name replaces an earlier one.
      parts[*name] = FormPart{filename, type, std::move(bytes)};
    }
    // The next search starts at the delimiter that ended this part.
    pos = body.find(delimiter, data_end);
  }
  return parts;
}

}  // namespace kelo::service

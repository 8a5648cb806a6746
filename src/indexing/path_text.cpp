/*
 * Normalises paths and splits off their last component as plain text by the rules of the given OS,
 * with no file-system call; lexical_normpath splits off a Unix or Windows prefix and lets
 * join_components resolve the rest.
 */
#include "indexing/path_text.h"
#include "core/text_util.h"

#include <vector>

namespace kelo::indexing {

std::string_view path_separator(platform::Os os) { return os == platform::Os::Windows ? "\\" : "/"; }

namespace path_text_detail {

// Joins the components after resolving "." and "..", the way the standard library of
// most scripting runtimes does (a ".." above the root is dropped, kept in relative paths).
std::string join_components(std::string_view rest, char sep, bool absolute) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The loop runs once past the last separator so the final component is seen; an empty rest
  // yields one empty component, which is dropped.
  while (i <= rest.size()) {
    size_t j = rest.find(sep, i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view comp = rest.substr(i, j - i);
    if (comp.empty() || comp == ".") {
      // dropped
    } else if (comp == "..") {
      // Relative 'a/../..' gives '..'; absolute '/../x' gives 'x' under the prefix.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(comp);
      }
    } else {
      parts.push_back(comp);
    }
    i = j + 1;
  }
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += sep;
    out += parts[k];
  }
  return out;
}

}  // namespace path_text_detail

std::string lexical_normpath(std::string_view path, platform::Os os) {
  using path_text_detail::join_components;
  if (os != platform::Os::Windows) {
    if (path.empty()) return ".";
    size_t slashes = 0;
    while (slashes < path.size() && path[slashes] == '/') ++slashes;
    // Exactly two leading slashes have a meaning of their own on some systems; keep them.
    std::string prefix = slashes == 0 ? "" : (slashes == 2 ? "//" : "/");
    // Example: '/a/./b/../c/' gives '/a/c', '//a' keeps both slashes, and '///a' gives '/a'.
    std::string body = join_components(path.substr(slashes), '/', slashes > 0);
    std::string out = prefix + body;
    return out.empty() ? "." : out;
  }
  std::string p(path);
  for (char& c : p)
    if (c == '/') c = '\\';
  std::string drive;
  size_t pos = 0;
  // A path like \\srv\share\a takes \\srv\share as its drive; with three leading backslashes or no
  // share name there is no drive.
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\' && (p.size() == 2 || p[2] != '\\')) {
    // UNC: \\server\share is the drive part.
    size_t server_end = p.find('\\', 2);
    if (server_end != std::string::npos && server_end > 2) {
      size_t share_end = p.find('\\', server_end + 1);
      if (share_end == std::string::npos) share_end = p.size();
      if (share_end > server_end + 1) {
        drive = p.substr(0, share_end);
        pos = share_end;
      }
    }
  } else if (p.size() >= 2 && p[1] == ':') {
    drive = p.substr(0, 2);
    pos = 2;
  }
  bool absolute = pos < p.size() && p[pos] == '\\';
  while (pos < p.size() && p[pos] == '\\') ++pos;
  // With a drive the path counts as rooted for '..', so 'C:x\..\..' gives 'C:' and 'C:/x/../y'
  // gives 'C:\y'.
  std::string body = join_components(std::string_view(p).substr(pos), '\\', absolute || !drive.empty());
  std::string out = drive + (absolute ? "\\" : "") + body;
  return out.empty() ? "." : out;
}

std::string last_path_component(std::string_view path, platform::Os os) {
  size_t cut = std::string_view::npos;
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/' || (os == platform::Os::Windows && path[i] == '\\')) {
      cut = i;
      break;
    }
  }
  // With no separator the whole path is returned; a trailing separator gives ''.
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace kelo::indexing

#include "service/media.h"

#include <algorithm>
#include <vector>

#include "core/rounding.h"
#include "core/text_util.h"
#include "platform/mount_table.h"

namespace kelo::service {

namespace media_detail {

// Always returns at least one piece: "" gives {""}, "a\" gives {"a", ""}, and adjacent separators
// give empty pieces that resolve_segments skips.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// Applies the dot segments of `segments` (already without the fixed prefix); false when
// ".." would leave the prefix. `decode` makes "%2e%2e" count as "..".
bool resolve_segments(const std::vector<std::string>& segments, std::vector<std::string>& out, bool decode) {
  for (const std::string& raw : segments) {
    // With decode, comparison uses a lowercased copy with each "%2e" turned into ".", so "%2E%2e"
    // counts as "..", but a kept segment is pushed in its raw form.
    std::string s = decode ? ascii_lower(raw) : raw;
    if (decode) {
      size_t at;
      while ((at = s.find("%2e")) != std::string::npos) s.replace(at, 3, ".");
    }
    // Empty pieces from doubled or trailing separators vanish, as does "."; e.g. {"a", ".", "",
    // "b", ".."} leaves {"a"}.
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      // A ".." with nothing kept would climb above the prefix, so the whole path is refused rather
      // than clamped.
      if (out.empty()) return false;
      out.pop_back();
      continue;
    }
    out.push_back(raw);
  }
  return true;
}

}  // namespace media_detail

// text is inserted verbatim into the markup; the callers pass fixed messages.
std::string placeholder_svg(int width, int height, const std::string& text, int font_size) {
  const std::string w = std::to_string(width), h = std::to_string(height);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w +
         " " + h + "\"><rect width=\"100%\" height=\"100%\" fill=\"#eef1f4\"/><text x=\"50%\" y=\"50%\" "
         "dominant-baseline=\"middle\" text-anchor=\"middle\" font-family=\"Arial\" font-size=\"" +
         std::to_string(font_size) + "\" fill=\"#7b8790\">" + text + "</text></svg>";
}

std::pair<int, int> preview_fit_size(int width, int height, int max_side) {
  if (width <= 0 || height <= 0 || (width <= max_side && height <= max_side)) return {width, height};
  // One factor for both sides keeps the aspect: 4000×2000 with max_side 1600 gives scale 0.4 and
  // 1600×800. Each side is rounded half-to-even and clamped to 1..max_side, so 10000×3 becomes
  // 1600×1 instead of 1600×0.
  const double scale = std::min(static_cast<double>(max_side) / width, static_cast<double>(max_side) / height);
  int w = std::clamp(static_cast<int>(round_half_even(width * scale)), 1, max_side);
  int h = std::clamp(static_cast<int>(round_half_even(height * scale)), 1, max_side);
  return {w, h};
}

std::optional<std::string> resolve_windows_dot_segments(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '/', '\\');
  std::string prefix;
  std::vector<std::string> rest;
  // UNC form: host and share must both be present and not dot segments, and they form the fixed
  // prefix; e.g. "//srv/pub/a/../b" gives "\\srv\pub\b".
  if (p.rfind("\\\\", 0) == 0) {
    std::vector<std::string> parts = media_detail::split(p.substr(2), '\\');
    if (parts.size() < 2 || parts[0].empty() || parts[1].empty() || parts[0] == "." || parts[0] == ".." ||
        parts[1] == "." || parts[1] == "..")
      return std::nullopt;
    prefix = "\\\\" + parts[0] + "\\" + parts[1];
    rest.assign(parts.begin() + 2, parts.end());
  } else {
    std::vector<std::string> parts = media_detail::split(p, '\\');
    // Drive form: the first piece must be two characters ending in ':', such as "D:"; the letter
    // itself is not checked.
    if (parts.empty() || parts[0].size() != 2 || parts[0][1] != ':') return std::nullopt;
    prefix = parts[0];
    rest.assign(parts.begin() + 1, parts.end());
  }
  std::vector<std::string> kept;
  if (!media_detail::resolve_segments(rest, kept, false)) return std::nullopt;
  std::string out = prefix;
  // A bare drive keeps its separator, so "D:\a\.." gives "D:\" rather than "D:"; a UNC share with
  // nothing left stays "\\host\share".
  if (kept.empty() && prefix.size() == 2) out += "\\";
  for (const std::string& s : kept) out += "\\" + s;
  return out;
}

std::optional<std::string> resolve_url_dot_segments(const std::string& url) {
  // The scheme is matched in any letter case but copied into the result as written; the host piece
  // must be non-empty and is never subject to "..".
  constexpr size_t scheme = 6;  // "smb://"
  if (url.size() < scheme || ascii_lower(url.substr(0, scheme)) != "smb://") return std::nullopt;
  std::vector<std::string> parts = media_detail::split(url.substr(scheme), '/');
  if (parts.empty() || parts[0].empty()) return std::nullopt;
  std::vector<std::string> rest(parts.begin() + 1, parts.end());
  std::vector<std::string> kept;
  if (!media_detail::resolve_segments(rest, kept, true)) return std::nullopt;
  std::string out = url.substr(0, scheme) + parts[0];
  for (const std::string& s : kept) out += "/" + s;
  return out;
}

std::optional<std::string> smb_url_to_unc(const std::string& url, const paths::ShareMapping& mapping) {
  // Trailing slashes are removed from both the URL and the root before the root's length is used
  // to cut the prefix.
  std::string trimmed = url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  std::string root = mapping.smb_root();
  while (!root.empty() && root.back() == '/') root.pop_back();
  if (trimmed.size() < root.size()) return std::nullopt;
  std::string relative = trimmed.substr(root.size());
  size_t b = relative.find_first_not_of('/');
  relative = b == std::string::npos ? std::string() : relative.substr(b);
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  // The share root itself maps straight to the mapping's Windows root without dot resolution.
  if (relative.empty()) return mapping.windows_root();
  std::string decoded = platform::percent_decode_utf8(relative);
  std::replace(decoded.begin(), decoded.end(), '/', '\\');
  // Decoding can create new separators or dot segments, e.g. from "%2F", so the joined path is
  // resolved again; that only stops climbing above host and share, and the caller re-checks the
  // mapping's Windows root.
  return resolve_windows_dot_segments(mapping.windows_root() + "\\" + decoded);
}

}  // namespace kelo::service

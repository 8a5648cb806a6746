/*
 * Converts, compares and displays the several names one network file can have: Windows drive and
 * UNC paths, SMB URLs and POSIX mount paths. Small helpers work on raw UTF-8 bytes: slash
 * flipping, stripping, character counting by lead byte, dot-segment resolution and
 * percent-encoding. The public functions build on them: ICU case folding gives the comparison
 * form, and share mappings drive the conversions. Display paths flow from dual_display_paths
 * through unc_display_pair and resolve_mapped_drive_to_unc into _query_drive_unc. That last
 * function keeps the one piece of shared state, a process-wide drive answer cache under a mutex.
 */
#include "paths/path_forms.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/text_util.h"
#include "platform/os.h"
#include "platform/windows_api.h"

namespace kelo::paths {

namespace path_forms_detail {

// UTF-8 continuation and lead bytes are all 0x80 or above, so only real "/" characters are
// replaced and multibyte text passes through untouched.
std::string to_backslashes(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

// Returns a view into the caller's text, so the result must not outlive it.
std::string_view strip_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::string_view rstrip_char(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Byte length of the UTF-8 sequence that starts with `lead` (1 for stray bytes).
size_t utf8_sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  // Lead bytes E0..EF start three-byte sequences; F5..FF are never valid leads and count as single
  // stray bytes.
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  // C2..DF start two-byte sequences; continuation bytes 80..BF and the overlong leads C0 and C1
  // fall through to 1. Continuation bytes are never checked.
  if (lead >= 0xC2) return 2;
  return 1;
}

// Byte offset after the first `count` characters of `s` (or its size).
size_t skip_characters(std::string_view s, size_t count) {
  // A truncated last sequence can step past the end, which is why the result is clamped. Example:
  // skip_characters("éa", 1) is 2, the byte length of "é".
  size_t i = 0;
  while (count > 0 && i < s.size()) {
    i += utf8_sequence_length(static_cast<unsigned char>(s[i]));
    --count;
  }
  return std::min(i, s.size());
}

size_t count_characters(std::string_view s) {
  size_t n = 0;
  // Uses the same lead-byte rule as skip_characters, so a count taken here can be skipped there on
  // text with the same leading characters.
  for (size_t i = 0; i < s.size(); i += utf8_sequence_length(static_cast<unsigned char>(s[i]))) ++n;
  return n;
}

// Resolves "." and ".." segments of a Windows path (already in backslash form) the way
// Windows does: never above the anchor, which is \\host\share or a drive root. Without
// this, \\nas01\设计\..\other would be taken for a file of the share 设计. Texts that are
// neither form come back unchanged.
std::string resolve_windows_dots(const std::string& path) {
  std::string anchor;
  std::string_view rest;
  std::string_view view(path);
  // Any number of leading backslashes are dropped, and the anchor is rebuilt with exactly two. A
  // bare "\\host" or "\\host\share" with nothing after it comes back unchanged.
  if (view.size() >= 2 && view[0] == '\\' && view[1] == '\\') {
    std::string_view inner = view;
    while (!inner.empty() && inner.front() == '\\') inner.remove_prefix(1);
    size_t host_end = inner.find('\\');
    if (host_end == std::string_view::npos) return path;
    size_t share_end = inner.find('\\', host_end + 1);
    if (share_end == std::string_view::npos) return path;
    anchor = "\\\\" + std::string(inner.substr(0, share_end));
    rest = inner.substr(share_end);
  } else if (view.size() >= 3 && view[1] == ':' && view[2] == '\\') {
    anchor = std::string(view.substr(0, 2));
    rest = view.substr(2);
  } else {
    return path;
  }
  // Only texts with a segment starting with "." reach the loop. Names such as ".hidden" survive
  // it, but doubled backslashes are then collapsed as well.
  if (rest.find("\\.") == std::string_view::npos) return path;  // the common case: nothing to resolve
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    size_t bs = rest.find('\\', i);
    if (bs == std::string_view::npos) bs = rest.size();
    std::string_view part = rest.substr(i, bs - i);
    i = bs + 1;
    // Empty parts come from doubled or trailing backslashes and are dropped.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the anchor is discarded, so D:\..\a becomes D:\a, and D:\a\.\b\..\c becomes
      // D:\a\c.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = anchor;
  for (std::string_view part : parts) {
    out += '\\';
    out += part;
  }
  // A UNC anchor with no parts stays \\host\share with no trailing backslash.
  if (parts.empty() && anchor.size() == 2) out += '\\';  // drive root "D:\"
  return out;
}

// Comparison form of a Windows path with its dot segments resolved.
std::string windows_match_form(std::string_view path) {
  // Dots must be resolved on the backslash form before case folding and trailing-backslash
  // removal, because resolve_windows_dots only recognises backslashes.
  return normalize_windows_path(resolve_windows_dots(to_backslashes(path)));
}

// Keeps unreserved URL characters plus "/" and ":" so separators survive; every other byte,
// including each byte of a UTF-8 sequence, becomes an upper-case %XX. A space becomes %20.
std::string percent_encode_path(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                c == '.' || c == '-' || c == '~' || c == '/' || c == ':';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The per-drive answers of the system, kept for the life of the process.
std::mutex g_drive_unc_mutex;  // guards g_drive_unc_cache
// Keyed by upper-case drive such as "Z:"; an empty value records a drive that is not a network
// drive, so it is not asked again.
std::map<std::string, std::optional<std::string>> g_drive_unc_cache;

// (Windows form, Mac form) of a UNC text already in backslash form.
std::pair<std::optional<std::string>, std::optional<std::string>> unc_display_pair(const std::string& unc) {
  // Dots are resolved first so the Mac form never carries "..". The host is dropped from the Mac
  // form: \\nas01\设计\a\b gives ("\\nas01\设计\a\b", "/Volumes/设计/a/b").
  std::string text = resolve_windows_dots(unc);
  std::string_view inner(text);
  while (!inner.empty() && inner.front() == '\\') inner.remove_prefix(1);
  size_t host_end = inner.find('\\');
  std::string_view host = inner.substr(0, host_end);
  if (host_end == std::string_view::npos || host.empty()) return {text, std::nullopt};
  std::string_view after_host = inner.substr(host_end + 1);
  size_t share_end = after_host.find('\\');
  std::string_view share = after_host.substr(0, share_end);
  if (share.empty()) return {text, std::nullopt};
  std::string mac = "/Volumes/" + std::string(share);
  if (share_end != std::string_view::npos) {
    std::string remainder(after_host.substr(share_end + 1));
    if (!remainder.empty()) {
      for (char& c : remainder)
        if (c == '\\') c = '/';
      mac += "/" + remainder;
    }
  }
  // The Windows form is rebuilt with exactly two leading backslashes, however many the input had.
  return {"\\\\" + std::string(inner), mac};
}

Json display_entry(const char* os, const char* label, const std::string& path, bool openable) {
  Json entry = Json::object();
  entry["os"] = os;
  entry["label"] = label;
  entry["path"] = path;
  entry["openable"] = openable;
  return entry;
}

}  // namespace path_forms_detail

using namespace path_forms_detail;

// Two ICU passes: a preflight that is expected to report buffer overflow and yields the UTF-16
// length, then the real conversion. Any other failure returns the input unchanged.
std::string casefold(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t length16 = 0;
  u_strFromUTF8WithSub(nullptr, 0, &length16, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
  if (U_FAILURE(status) && status != U_BUFFER_OVERFLOW_ERROR) return std::string(text);
  std::u16string wide(static_cast<size_t>(length16), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), length16, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);
  // Full folding can lengthen the text (ß -> ss) by at most three units per unit.
  std::u16string folded(wide.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  int32_t folded_length = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), wide.data(), length16,
                                        U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) return std::string(text);
  // Each UTF-16 unit becomes at most three UTF-8 bytes (a surrogate pair, two units, becomes
  // four), so this buffer always suffices.
  std::string out(static_cast<size_t>(folded_length) * 3, '\0');
  int32_t length8 = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length8, folded.data(), folded_length, &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<size_t>(length8));
  return out;
}

std::string normalize_windows_path(std::string_view path) {
  // "C:\" becomes "c:", so a drive root and the bare drive compare equal.
  return casefold(rstrip_char(to_backslashes(path), '\\'));
}

bool is_windows_path(std::string_view path) {
  std::string text = to_backslashes(path);
  if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') return true;
  if (text.empty()) return false;
  // The first character may be multibyte, so the colon is looked for after its whole sequence, as
  // in "é:\x".
  size_t first = utf8_sequence_length(static_cast<unsigned char>(text[0]));
  return text.size() >= first + 2 && text[first] == ':' && text[first + 1] == '\\';
}

bool is_smb_url(std::string_view text) {
  static constexpr std::string_view scheme = "smb://";
  if (text.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = text[i];
    // Only ASCII letters are lowered, which is enough because the scheme is ASCII.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

bool path_matches_windows_root(const std::string& path, const ShareMappings& mappings) {
  std::string form = windows_match_form(path);
  for (const ShareMapping& m : mappings)
    if (lies_at_or_under(form, normalize_windows_path(m.windows_root()), '\\')) return true;
  return false;
}

bool path_matches_windows_roots(const std::string& path, const std::vector<std::string>& roots) {
  std::string form = windows_match_form(path);
  for (const std::string& root : roots) {
    // Roots that are not Windows paths are skipped, so a POSIX root never matches.
    if (!is_windows_path(root)) continue;
    if (lies_at_or_under(form, windows_match_form(root), '\\')) return true;
  }
  return false;
}

bool path_matches_smb_root(const std::string& url, const ShareMappings& mappings) {
  // Only trailing slashes are removed and case folded. There is no percent decoding, so an encoded
  // and a plain spelling of one name do not match.
  std::string form = casefold(rstrip_char(url, '/'));
  for (const ShareMapping& m : mappings) {
    if (lies_at_or_under(form, casefold(rstrip_char(m.smb_root(), '/')), '/')) return true;
  }
  return false;
}

std::optional<std::string> windows_path_to_smb_url(const std::string& path, const ShareMappings& mappings) {
  // The relative part is cut from the resolved text, not the folded form, so its original letter
  // case reaches the URL. The first covering mapping in list order wins.
  std::string resolved = resolve_windows_dots(to_backslashes(path));
  std::string form = normalize_windows_path(resolved);
  for (const ShareMapping& m : mappings) {
    std::string root = m.windows_root();
    if (!lies_at_or_under(form, normalize_windows_path(root), '\\')) continue;
    std::string_view stripped = strip_char(resolved, '\\');
    // The root is measured in characters, not bytes, because folding can change byte lengths. This
    // relies on the covered prefix having as many characters as the root. Example: root \\NAS01\设计
    // is 8 characters, so path \\nas01\设计\a b leaves "a b", giving …/a%20b.
    size_t root_chars = count_characters(strip_char(root, '\\'));
    std::string_view relative = strip_char(stripped.substr(skip_characters(stripped, root_chars)), '\\');
    if (relative.empty()) return m.smb_root();
    std::string slashed(relative);
    for (char& c : slashed)
      if (c == '\\') c = '/';
    // The mapping's SMB root is used as stored, without encoding.
    return m.smb_root() + "/" + percent_encode_path(slashed);
  }
  return std::nullopt;
}

std::pair<std::optional<std::string>, std::optional<std::string>> mapped_forms(const std::string& path,
                                                                               const ShareMapping& mapping) {
  if (!mapping_matches_path(path, mapping)) return {std::nullopt, std::nullopt};
  std::string target = normalize_posix_path(path);
  std::string mount = normalize_posix_path(mapping.local_mount);
  // A mount of "/" has no separator to skip. Otherwise the mount and the "/" after it are cut:
  // mount /Volumes/设计 with target /Volumes/设计/a/b leaves "a/b". Unlike windows_path_to_smb_url,
  // the SMB form here is not percent-encoded.
  std::string relative = target.size() > mount.size() ? target.substr(mount.size() + (mount == "/" ? 0 : 1)) : "";
  if (relative.empty()) return {mapping.windows_root(), mapping.smb_root()};
  std::string windows_relative = relative;
  for (char& c : windows_relative)
    if (c == '/') c = '\\';
  return {mapping.windows_root() + "\\" + windows_relative, mapping.smb_root() + "/" + relative};
}

std::optional<std::string> mac_path_to_windows_path(const std::string& path, const ShareMappings& mappings) {
  auto mapping = best_mapping_for_path(path, mappings);
  if (!mapping) return std::nullopt;
  return mapped_forms(path, *mapping).first;
}

std::optional<std::string> _query_drive_unc(const std::string& drive) {
  if (platform::current_os() != platform::Os::Windows) return std::nullopt;
  // Trailing backslash removed and ASCII letters upper-cased, so "z:\" and "Z:" share one entry.
  std::string key(rstrip_char(drive, '\\'));
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  {
    std::lock_guard lock(g_drive_unc_mutex);
    auto it = g_drive_unc_cache.find(key);
    if (it != g_drive_unc_cache.end()) return it->second;
  }
  // Asked without the lock: the call can take long on a dead network drive, and two
  // threads asking at once store the same answer.
  std::optional<std::string> answer;
  try {
    std::string remote;
    // Only remote names starting with two backslashes count; any other answer is cached as not a
    // network drive.
    if (platform::windows_api()->wnet_get_connection(key, remote) == platform::WNET_NO_ERROR &&
        remote.size() >= 2 && remote[0] == '\\' && remote[1] == '\\')
      answer = remote;
  } catch (const std::exception&) {
    // An exception is also cached as a negative answer.
    answer.reset();
  }
  std::lock_guard lock(g_drive_unc_mutex);
  // emplace keeps whichever answer was stored first when two threads raced.
  g_drive_unc_cache.emplace(key, answer);
  return answer;
}

void _clear_drive_unc_cache_for_test() {
  std::lock_guard lock(g_drive_unc_mutex);
  g_drive_unc_cache.clear();
}

std::optional<std::string> resolve_mapped_drive_to_unc(const std::string& path) {
  std::string text = to_backslashes(path);
  // Accepts "Z:" alone or "Z:\…"; "Z:a" is rejected.
  if (text.size() < 2 || !is_ascii_letter(text[0]) || text[1] != ':') return std::nullopt;
  if (text.size() > 2 && text[2] != '\\') return std::nullopt;
  auto root = _query_drive_unc(text.substr(0, 2));
  if (!root) return std::nullopt;
  return std::string(rstrip_char(*root, '\\')) + text.substr(2);
}

std::pair<std::optional<std::string>, std::optional<std::string>> dual_display_paths(const std::string& path) {
  std::string trimmed(trim_whitespace(path));
  if (trimmed.empty()) return {std::nullopt, std::nullopt};
  std::string text = to_backslashes(trimmed);
  // UNC is checked before drive letters. A drive that maps to a UNC path gets both forms; any
  // other drive gets only its dot-resolved Windows form.
  if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') return unc_display_pair(text);
  if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') {
    if (auto unc = resolve_mapped_drive_to_unc(trimmed)) return unc_display_pair(*unc);
    return {resolve_windows_dots(text), std::nullopt};
  }
  // An absolute POSIX path gets only a Mac form, unchanged; any other text gets neither.
  if (trimmed[0] == '/') return {std::nullopt, trimmed};
  return {std::nullopt, std::nullopt};
}

Json display_paths_for(const std::string& path, const std::optional<std::string>& windows_path) {
  auto [windows, mac] = dual_display_paths(path);
  // The mapping's Windows path is used only when the path has no Windows form of its own.
  if (!windows && windows_path) windows = windows_path;
  platform::Os os = platform::current_os();
  Json entries = Json::array();
  if (windows) entries.push_back(display_entry("windows", "Windows", *windows, os == platform::Os::Windows));
  // A Linux server opens POSIX paths itself, as a macOS server does.
  if (mac) entries.push_back(display_entry("mac", "Mac", *mac, os != platform::Os::Windows));
  return entries;
}

bool is_relative_to_path(const std::string& path, const std::string& parent) {
  namespace fs = std::filesystem;
  try {
    std::error_code ec;
    // weakly_canonical resolves the existing prefix of the path; an error from it, or any
    // exception from the filesystem calls, yields false.
    fs::path resolved = fs::weakly_canonical(fs::absolute(fs::path(path)), ec);
    if (ec) return false;
    fs::path resolved_parent = fs::weakly_canonical(fs::absolute(fs::path(parent)), ec);
    if (ec) return false;
    resolved = resolved.lexically_normal();
    resolved_parent = resolved_parent.lexically_normal();
    auto it = resolved.begin();
    // Compares component by component, advancing the path iterator alongside the parent's.
    for (auto pit = resolved_parent.begin(); pit != resolved_parent.end(); ++pit, ++it) {
      // A parent ending in "/" has an empty last component, skipped so that "/a/" contains "/a/b".
      if (pit->empty() && std::next(pit) == resolved_parent.end()) break;  // trailing "/"
      if (it == resolved.end() || *it != *pit) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kelo::paths

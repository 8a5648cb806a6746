/*
 * Reads the current system's mount table and parses it into volumes and SMB shares.
 * read_mount_table_text picks the source by current_os(). On macOS it runs the mount program with
 * a 15-second limit; on Linux it reads the mounts file. Both locations come from a global
 * MountTableSource, which ScopedMountTableSource swaps under a mutex. The read_* functions pass
 * the text to the macOS or Linux parser. Each parser splits the text into non-empty lines and
 * skips any line it cannot split, so one odd line never fails the whole table. SMB host and share
 * names are decoded and forced to valid UTF-8.
 */
#include "platform/mount_table.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <mutex>

#include "core/fs_util.h"
#include "core/text_util.h"
#include "platform/os.h"
#include "platform/process.h"

namespace kelo::platform {

namespace mount_table_detail {

// current_source copies the source under this lock, so readers never see a half-swapped source
// while a test scope installs or restores one.
std::mutex g_source_mutex;  // guards g_source
MountTableSource g_source;

// Returns by value, so the caller works on its own copy after the lock is released.
MountTableSource current_source() {
  std::lock_guard lock(g_source_mutex);
  return g_source;
}

// Strips every trailing slash, so "/" alone becomes empty; callers either map that back to "/" or
// skip the entry.
std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Splits on "\n", drops one trailing "\r" per line and omits empty lines. The loop runs while
// start <= size, so text without a final newline still yields its last line. For "a\n", start
// reaches 2 == size and yields an empty line that is dropped; start then becomes 3 and the loop
// ends.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

// The mount point and the option text of a `mount` line "<source> on <point> (<options>)".
// The options are the last parenthesised group, so a volume named "设计 (2)" keeps its
// whole name.
struct MacLineParts {
  // Views into the caller's line, valid only while that text lives.
  std::string_view source, mount_point, options;
  bool has_options = false;
};

// The source is everything before the first " on ". Without a " (" the whole rest is the mount
// point and has_options stays false. Options are taken only when the last ")" comes after the last
// " (". Example: "/dev/disk3 on /Volumes/设计 (2) (apfs, local)" gives mount point "/Volumes/设计 (2)"
// and options "apfs, local".
std::optional<MacLineParts> split_macos_line(std::string_view line) {
  size_t on = line.find(" on ");
  if (on == std::string_view::npos) return std::nullopt;
  MacLineParts parts;
  parts.source = line.substr(0, on);
  std::string_view rest = line.substr(on + 4);
  size_t open = rest.rfind(" (");
  size_t close = rest.rfind(')');
  if (open == std::string_view::npos) {
    parts.mount_point = rest;
    return parts;
  }
  parts.mount_point = rest.substr(0, open);
  if (close != std::string_view::npos && close > open) {
    // open + 2 skips the blank and the "(", and the length stops just before the ")".
    parts.options = rest.substr(open + 2, close - open - 2);
    parts.has_options = true;
  }
  return parts;
}

// Octal escapes of /proc/self/mounts ("\040" for a blank) back to bytes.
std::string unescape_proc_field(std::string_view s) {
  // Only a backslash followed by three octal digits is replaced; anything else, including a
  // backslash near the end, is copied as is. For example, "a\040b" becomes "a b".
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      bool octal = true;
      int value = 0;
      for (size_t k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') {
          octal = false;
          break;
        }
        value = value * 8 + (c - '0');
      }
      // Three octal digits can reach 511, so values of 256 and above are left as literal text.
      if (octal && value < 256) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Splits on runs of blanks and tabs; leading, trailing and repeated separators produce no empty
// fields.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// "//[domain;][user@]host/share" -> host and share; none when there is no share part.
std::optional<std::pair<std::string, std::string>> split_smb_source(std::string_view source) {
  // A leading "//" is optional. The host is what follows the last "@" in the part before the first
  // "/", so "//WG;ann@nas/photos/2021" gives host "nas" and share "photos/2021"; the "WG;" domain
  // goes with the user.
  if (source.substr(0, 2) == "//") source.remove_prefix(2);
  size_t slash = source.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = source.substr(0, slash);
  std::string_view share = source.substr(slash + 1);
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  return std::make_pair(std::string(host), std::string(share));
}

// Returns -1 for a non-hex character, so percent_decode_utf8 leaves that "%" untouched.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Re-encodes `bytes` as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string replace_invalid_utf8(const std::string& bytes) {
  // This first call only measures the UTF-16 length with U+FFFD substitution; with a null buffer
  // ICU reports U_BUFFER_OVERFLOW_ERROR, which is expected here.
  UErrorCode status = U_ZERO_ERROR;
  int32_t length16 = 0;
  u_strFromUTF8WithSub(nullptr, 0, &length16, bytes.data(), static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr,
                       &status);
  // Any other failure returns the input bytes unchanged rather than an empty string.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return bytes;
  std::u16string wide(static_cast<size_t>(length16), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), length16, nullptr, bytes.data(), static_cast<int32_t>(bytes.size()), 0xFFFD,
                       nullptr, &status);
  if (U_FAILURE(status)) return bytes;
  // Each UTF-16 unit becomes at most three UTF-8 bytes, and a surrogate pair (two units) becomes
  // four, so three bytes per unit always fits.
  std::string out(static_cast<size_t>(length16) * 3, '\0');
  int32_t length8 = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length8, wide.data(), length16, &status);
  if (U_FAILURE(status)) return bytes;
  out.resize(static_cast<size_t>(length8));
  return out;
}

}  // namespace mount_table_detail

using namespace mount_table_detail;

// Decodes "%hh" only when two hex digits follow; a lone "%" or "%zz" is kept. The bytes are then
// made valid UTF-8, so "%E8%AE%BE" becomes one character and a stray "%FF" becomes U+FFFD.
std::string percent_decode_utf8(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return replace_invalid_utf8(bytes);
}

std::vector<MountEntry> parse_macos_mount_entries(std::string_view text) {
  static const char* const kNetworkTypes[] = {"ftp", "smbfs", "afpfs", "nfs", "webdav"};
  std::vector<MountEntry> entries;
  for (std::string_view line : split_lines(text)) {
    // Lines without " on " or without both parentheses are skipped before any splitting.
    if (line.find(" on ") == std::string_view::npos || line.find('(') == std::string_view::npos ||
        line.find(')') == std::string_view::npos)
      continue;
    auto parts = split_macos_line(line);
    if (!parts || !parts->has_options) continue;
    MountEntry entry;
    entry.mount_point = strip_trailing_slashes(parts->mount_point);
    // The root "/" strips to empty and is restored here.
    if (entry.mount_point.empty()) entry.mount_point = "/";
    std::vector<std::string> options;
    std::string_view opts = parts->options;
    // Options are split on commas, then trimmed and lower-cased. The loop yields at least one item
    // even for empty option text, so front() below always exists.
    size_t start = 0;
    while (start <= opts.size()) {
      size_t comma = opts.find(',', start);
      if (comma == std::string_view::npos) comma = opts.size();
      options.push_back(ascii_lower(trim_whitespace(opts.substr(start, comma - start))));
      start = comma + 1;
    }
    // The first option is the file-system type, e.g. "apfs" in "(apfs, local, journaled)".
    entry.fs_type = options.front();
    bool says_local = std::find(options.begin() + 1, options.end(), "local") != options.end();
    bool network_type = std::find(std::begin(kNetworkTypes), std::end(kNetworkTypes), entry.fs_type) !=
                        std::end(kNetworkTypes);
    // A volume is local only when an option after the type says "local" and the type is not a
    // network type, so "(smbfs, local)" still counts as a network volume.
    entry.local = says_local && !network_type;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<SmbMount> parse_macos_smb_mounts(std::string_view text) {
  std::vector<SmbMount> mounts;
  for (std::string_view line : split_lines(text)) {
    // A cheap filter: any line mentioning "smbfs" anywhere is tried, and lines whose source has no
    // share part are dropped below.
    if (line.find("smbfs") == std::string_view::npos) continue;
    auto parts = split_macos_line(line);
    if (!parts) continue;
    auto host_share = split_smb_source(parts->source);
    if (!host_share) continue;
    SmbMount mount;
    mount.mount_point = strip_trailing_slashes(parts->mount_point);
    // Unlike the entry parser, a mount point that strips to empty is skipped rather than mapped to
    // "/".
    if (mount.mount_point.empty()) continue;
    // The source text is percent-decoded here, so escaped bytes in host and share become UTF-8
    // characters.
    mount.host = percent_decode_utf8(host_share->first);
    mount.share = percent_decode_utf8(host_share->second);
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

// The type is lower-cased and compared against a fixed list; any type not listed counts as local.
bool is_linux_network_fs_type(std::string_view fs_type) {
  static const char* const kTypes[] = {
      "nfs",   "nfs4",     "cifs",    "smb3",           "smbfs", "sshfs",       "fuse.sshfs",
      "afs",   "9p",       "ceph",    "fuse.glusterfs", "glusterfs", "lustre", "davfs",
      "fuse.davfs2", "fuse.rclone", "fuse.s3fs", "ncpfs", "coda",  "fuse.ceph",
  };
  std::string type = ascii_lower(fs_type);
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

std::vector<MountEntry> parse_linux_mount_entries(std::string_view text) {
  std::vector<MountEntry> entries;
  for (std::string_view line : split_lines(text)) {
    auto fields = split_fields(line);
    // Lines with fewer than three fields (source, mount point, type) are skipped, and any further
    // fields are ignored.
    if (fields.size() < 3) continue;
    MountEntry entry;
    // Unescaping comes before stripping slashes, so blanks written as "\040" survive in the mount
    // point.
    entry.mount_point = strip_trailing_slashes(unescape_proc_field(fields[1]));
    if (entry.mount_point.empty()) entry.mount_point = "/";
    entry.fs_type = ascii_lower(fields[2]);
    entry.local = !is_linux_network_fs_type(entry.fs_type);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<SmbMount> parse_linux_smb_mounts(std::string_view text) {
  std::vector<SmbMount> mounts;
  for (std::string_view line : split_lines(text)) {
    auto fields = split_fields(line);
    if (fields.size() < 3) continue;
    std::string type = ascii_lower(fields[2]);
    if (type != "cifs" && type != "smb3" && type != "smbfs") continue;
    // The kernel shows the source as given to mount(8), not percent-encoded.
    std::string source = unescape_proc_field(fields[0]);
    // Backslashes left after unescaping become slashes, so a source such as "\\nas\share" reaches
    // split_smb_source as "//nas/share".
    std::replace(source.begin(), source.end(), '\\', '/');
    auto host_share = split_smb_source(source);
    // Entries with an empty host or share are dropped; unlike on macOS, the share also loses its
    // trailing slashes.
    if (!host_share || host_share->first.empty() || host_share->second.empty()) continue;
    SmbMount mount;
    mount.mount_point = strip_trailing_slashes(unescape_proc_field(fields[1]));
    if (mount.mount_point.empty()) continue;
    // No percent decoding is done here; only invalid UTF-8 is replaced.
    mount.host = replace_invalid_utf8(host_share->first);
    mount.share = replace_invalid_utf8(strip_trailing_slashes(host_share->second));
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

std::optional<std::string> read_mount_table_text() {
  // The source is copied once, so a concurrent scope swap cannot mix two sources within one read.
  MountTableSource source = current_source();
  switch (current_os()) {
    case Os::MacOS: {
      ProcessOptions options;
      options.timeout_sec = 15;
      ProcessResult r = run_process({source.mount_program}, options);
      // A failed start, a time-out or a non-zero exit all read as no table.
      if (!r.started || r.timed_out || r.exit_code != 0) return std::nullopt;
      return std::move(r.out);
    }
    case Os::Linux:
      // Any exception from read_file turns into no table.
      try {
        return read_file(source.mounts_file);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    // Windows has no table and falls through to no value.
    case Os::Windows:
      break;
  }
  return std::nullopt;
}

std::optional<std::vector<MountEntry>> read_mount_entries() {
  auto text = read_mount_table_text();
  if (!text) return std::nullopt;
  // Any system other than macOS is parsed by the Linux rules; on Windows the read above has
  // already returned no text.
  return current_os() == Os::MacOS ? parse_macos_mount_entries(*text) : parse_linux_mount_entries(*text);
}

std::optional<std::vector<SmbMount>> read_smb_mounts() {
  auto text = read_mount_table_text();
  if (!text) return std::nullopt;
  return current_os() == Os::MacOS ? parse_macos_smb_mounts(*text) : parse_linux_smb_mounts(*text);
}

// Saves the current source and installs the new one under the lock. The destructor puts the saved
// one back, so nested scopes must end in reverse order.
ScopedMountTableSource::ScopedMountTableSource(MountTableSource source) {
  std::lock_guard lock(g_source_mutex);
  previous_ = std::move(g_source);
  g_source = std::move(source);
}

ScopedMountTableSource::~ScopedMountTableSource() {
  std::lock_guard lock(g_source_mutex);
  g_source = std::move(previous_);
}

}  // namespace kelo::platform

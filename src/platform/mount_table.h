// The system's mount table: which volumes are mounted where, which of them are network
// volumes, and which are SMB shares (so a library folder on a share can be shown in its
// Windows and SMB forms). macOS answers through the `/sbin/mount` program, Linux through
// /proc/self/mounts; Windows has no table (drive letters are asked one by one instead).
// The parsers take the text, so tests feed them fake tables.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::platform {

// One mounted volume.
struct MountEntry {
  std::string mount_point;  // without trailing "/"; "/" for the root volume
  std::string fs_type;      // lower case, e.g. "apfs", "smbfs", "nfs4", "cifs"
  bool local = false;       // false: a network volume
  bool operator==(const MountEntry&) const = default;
};

// One mounted SMB share, with its server and share name decoded.
struct SmbMount {
  std::string mount_point;  // without trailing "/"
  std::string host;         // server name without any user or domain part
  std::string share;        // everything after the first "/" of the mount source
  bool operator==(const SmbMount&) const = default;
};

// macOS `/sbin/mount` output: "<source> on <mount point> (<type>, <option>, ...)".
std::vector<MountEntry> parse_macos_mount_entries(std::string_view text);
std::vector<SmbMount> parse_macos_smb_mounts(std::string_view text);

// Linux /proc/self/mounts: "<source> <mount point> <type> <options> 0 0", with blanks and
// backslashes in names written as octal escapes.
std::vector<MountEntry> parse_linux_mount_entries(std::string_view text);
std::vector<SmbMount> parse_linux_smb_mounts(std::string_view text);

// Whether a Linux file-system type is a network file system (nfs, cifs, sshfs, ...).
bool is_linux_network_fs_type(std::string_view fs_type);

// Percent-decodes `text` as UTF-8; invalid sequences become U+FFFD.
std::string percent_decode_utf8(std::string_view text);

// The raw table of the system given by current_os(): the output of the mount program on
// macOS, the mounts file on Linux. None when the program cannot be run or fails, when the
// file cannot be read, and always on Windows.
std::optional<std::string> read_mount_table_text();

// The table read and parsed by the rules of current_os(); none when it cannot be read.
std::optional<std::vector<MountEntry>> read_mount_entries();
std::optional<std::vector<SmbMount>> read_smb_mounts();

// Where the table is read from; tests point these at fakes.
struct MountTableSource {
  std::string mount_program = "/sbin/mount";
  std::string mounts_file = "/proc/self/mounts";
};

class ScopedMountTableSource {
 public:
  explicit ScopedMountTableSource(MountTableSource source);
  ~ScopedMountTableSource();
  ScopedMountTableSource(const ScopedMountTableSource&) = delete;
  ScopedMountTableSource& operator=(const ScopedMountTableSource&) = delete;

 private:
  MountTableSource previous_;
};

}  // namespace kelo::platform

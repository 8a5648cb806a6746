// Every file-system access of a scan and of item preparation goes through one interface,
// so tests can put errors, vanished entries and listings that never return in front of
// the real folders, the way a network share misbehaves.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelo::indexing {

enum class EntryKind {
  File,           // regular file, or anything else that is not a folder (sockets, devices)
  Directory,      // a real folder, not a link to one
  Link,           // a symbolic link; its target is unknown until asked
  Unreadable,     // the listing could not say what the entry is
};

struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::File;
};

struct FileStatus {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool is_directory = false;
};

class FileEnv {
 public:
  virtual ~FileEnv() = default;
  // The entries of `dir` ("." and ".." left out), with their kinds taken from the listing
  // itself. Throws OSError (FileNotFoundError, PermissionError, ...) when it cannot be listed.
  virtual std::vector<DirEntry> list_dir(const std::string& dir) = 0;
  // Status of `path`, following links. Throws OSError.
  virtual FileStatus stat(const std::string& path) = 0;
  // The listing of `dir` with the folder's modification time (none when it cannot be
  // read), taken before the entries are read. The real file system answers both from the
  // one open folder instead of looking the path up twice.
  virtual std::vector<DirEntry> list_dir_with_mtime(const std::string& dir, std::optional<int64_t>& mtime_ns);
};

// The file access in force: the real file system unless a test installed another.
// A shared pointer, because a listing thread abandoned on a dead share may still use it.
std::shared_ptr<FileEnv> file_env();
std::shared_ptr<FileEnv> real_file_env();

// Test helper: installs `env` for its lifetime.
class ScopedFileEnv {
 public:
  explicit ScopedFileEnv(std::shared_ptr<FileEnv> env);
  ~ScopedFileEnv();
  ScopedFileEnv(const ScopedFileEnv&) = delete;
  ScopedFileEnv& operator=(const ScopedFileEnv&) = delete;

 private:
  std::shared_ptr<FileEnv> previous_;
};

}  // namespace kelo::indexing

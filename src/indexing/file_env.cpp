/*
 * Routes directory listing and file status through a FileEnv interface. RealFileEnv uses
 * opendir/readdir and stat, and sorts entries into directories, links, files and unreadable ones.
 * file_env() returns the installed implementation, which defaults to the single real one.
 * ScopedFileEnv installs another for its lifetime and puts the previous one back on destruction. A
 * mutex guards only the installed pointer, and callers get their own shared_ptr copy, so a swap
 * does not destroy an implementation still in use.
 */
#include "indexing/file_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/errors.h"

namespace kelo::indexing {

namespace file_env_detail {

int64_t mtime_ns_of(const struct stat& st) {
  // Uses the Linux st_mtim field: 2 s and 5 ns give 2000000005.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

class RealFileEnv final : public FileEnv {
 public:
  std::vector<DirEntry> list_dir(const std::string& dir) override {
    return list(dir, nullptr);
  }

  std::vector<DirEntry> list_dir_with_mtime(const std::string& dir, std::optional<int64_t>& mtime_ns) override {
    return list(dir, &mtime_ns);
  }

  FileStatus stat(const std::string& path) override {
    struct stat st {};
    // stat follows links, so a link to a folder reports is_directory true.
    if (::stat(path.c_str(), &st) != 0) throw_os_error(errno, path);
    FileStatus s;
    s.size = static_cast<int64_t>(st.st_size);
    s.mtime_ns = mtime_ns_of(st);
    s.is_directory = S_ISDIR(st.st_mode);
    return s;
  }

 private:
  // The open folder answers the status calls, so no path is looked up twice.
  static std::vector<DirEntry> list(const std::string& dir, std::optional<int64_t>* mtime_ns) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) throw_os_error(errno, dir);
    if (mtime_ns) {
      struct stat st {};
      *mtime_ns = ::fstat(::dirfd(d), &st) == 0 ? std::optional<int64_t>(mtime_ns_of(st)) : std::nullopt;
    }
    std::vector<DirEntry> out;
    for (;;) {
      // errno is cleared so that readdir's null return can be told apart as end of folder or
      // error.
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (!e) {
        // errno is saved before closedir can change it.
        int err = errno;
        ::closedir(d);
        if (err != 0) throw_os_error(err, dir);
        break;
      }
      const char* n = e->d_name;
      // Only "." and ".." are skipped; hidden names such as ".x" are kept.
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      DirEntry entry;
      entry.name = n;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        // Some file systems (older network ones among them) leave the type to a status call.
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW reports a link as a link, not as its target. A failed call marks the
        // entry unreadable.
        if (::fstatat(::dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          type = DT_UNKNOWN;
        } else if (S_ISDIR(st.st_mode)) {
          type = DT_DIR;
        } else if (S_ISLNK(st.st_mode)) {
          type = DT_LNK;
        } else {
          type = DT_REG;
        }
      }
      switch (type) {
        case DT_DIR: entry.kind = EntryKind::Directory; break;
        case DT_LNK: entry.kind = EntryKind::Link; break;
        case DT_UNKNOWN: entry.kind = EntryKind::Unreadable; break;
        // Every other type, such as a pipe or socket, is listed as a file.
        default: entry.kind = EntryKind::File; break;
      }
      out.push_back(std::move(entry));
    }
    return out;
  }
};

// Guards the installed file access; held only to copy or swap the pointer.
std::mutex g_env_mutex;
std::shared_ptr<FileEnv>& installed_env() {
  // Initialised on first use with the shared real implementation.
  static std::shared_ptr<FileEnv> env = real_file_env();
  return env;
}

}  // namespace file_env_detail

// This base version makes two calls: a stat failure only leaves the mtime unknown, while a listing
// failure throws.
std::vector<DirEntry> FileEnv::list_dir_with_mtime(const std::string& dir, std::optional<int64_t>& mtime_ns) {
  try {
    mtime_ns = stat(dir).mtime_ns;
  } catch (const std::exception&) {
    mtime_ns.reset();
  }
  return list_dir(dir);
}

std::shared_ptr<FileEnv> real_file_env() {
  static const std::shared_ptr<FileEnv> env = std::make_shared<file_env_detail::RealFileEnv>();
  return env;
}

std::shared_ptr<FileEnv> file_env() {
  std::lock_guard lock(file_env_detail::g_env_mutex);
  // A copy is returned, so the caller keeps its implementation alive across a later swap.
  return file_env_detail::installed_env();
}

ScopedFileEnv::ScopedFileEnv(std::shared_ptr<FileEnv> env) {
  std::lock_guard lock(file_env_detail::g_env_mutex);
  // The previous implementation is kept, so nested scopes destroyed in reverse order restore each
  // one in turn.
  previous_ = file_env_detail::installed_env();
  file_env_detail::installed_env() = std::move(env);
}

ScopedFileEnv::~ScopedFileEnv() {
  std::lock_guard lock(file_env_detail::g_env_mutex);
  file_env_detail::installed_env() = std::move(previous_);
}

}  // namespace kelo::indexing
